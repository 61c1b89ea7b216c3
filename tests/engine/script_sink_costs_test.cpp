// What a document with a script sink can make the host pay, through the public header only:
// the engine's reading of what a hook returns, and messages that would come once per event.
// Step times are the control thread's processor time, so a busy machine does not stretch them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "tembric.h"

namespace {

using test_support::log_capture;

struct engine_deleter {
    void operator()(tembric_engine *e) const { tembric_free(e); }
};
using engine_ptr = std::unique_ptr<tembric_engine, engine_deleter>;

// A track with one performer whose graph ends in a script sink (index 0) running the chunk.
std::string sink_document(const std::string &chunk)
{
    return R"({"name": "sink", "tempi": [[0, 1000000]],
      "sequences": [{"id": "s", "type": "midi_note", "duration": 4000000, "items": []}],
      "performers": [{"id": "p", "name": "p", "sequences": ["s"], "script": "k",
                      "blocks": {"out": {"type": "script"}}, "graph": [{"value": ["blocks", "out"]}]}],
      "scripts": {"k": {"type": "lua_str", "data": ")" +
           chunk + R"("}}})";
}

// An engine playing the document as its track; its id through *id.
engine_ptr playing(const std::string &doc, int *id)
{
    engine_ptr e(tembric_new());
    EXPECT_NE(e, nullptr);
    *id = tembric_add_track_from_string(e.get(), doc.c_str());
    EXPECT_GE(*id, 0);
    EXPECT_EQ(tembric_set_track(e.get(), *id), 0);
    tembric_start(e.get());
    return e;
}

// Runs control steps of 11,610 us (512 frames at 44.1 kHz) for the given seconds of audio,
// calling before() ahead of each; the longest step's processor time.
double play(tembric_engine *e, double seconds, const std::function<void()> &before = {})
{
    double worst = 0;
    for (int64_t t = 11610; t <= (int64_t)(seconds * 1e6); t += 11610) {
        if (before)
            before();
        const double start = test_support::thread_seconds();
        EXPECT_GE(tembric_process(e, t), 0);
        worst = std::max(worst, test_support::thread_seconds() - start);
    }
    return worst;
}

// An OSC message as bytes.
std::vector<uint8_t> message(const char *address, const char *tags, const std::vector<tembric_osc_value> &values)
{
    std::vector<uint8_t> bytes(256);
    const int n = tembric_osc_message_encode(bytes.data(), (int)bytes.size(), address, (int)strlen(address), tags,
                                             (int)strlen(tags), values.data(), nullptr);
    EXPECT_GT(n, 0);
    bytes.resize(n > 0 ? (size_t)n : 0);
    return bytes;
}

int lines_at(const log_capture &log, const std::string &level)
{
    return (int)std::count_if(log.lines().begin(), log.lines().end(),
                              [&](const test_support::log_line &l) { return l.level == level; });
}

} // namespace

// on_process returns a list, built once by the chunk, of 400,000 references to one event
// of 128 numbers (too long for an event, so every entry is read and skipped). Reading it is
// charged to the call that returned it: the call runs out of budget like a loop in the hook
// would, three such calls in a row switch the hook off, and no step holds the thread for long
// (each took most of a second when the reading was free).
TEST(ScriptSinkCosts, AHugeResultIsChargedToTheHookThatReturnedIt)
{
    const std::string chunk =
        "local v = {} for i = 1, 128 do v[i] = i end "
        "local e = {address = '/x', typetag = string.rep('d', 128), values = v} "
        "local list = {} for i = 1, 400000 do list[i] = e end "
        "return { on_process = function() return list end }";
    log_capture log(TQ_LOG_LEVEL_WARNING);
    int id = -1;
    engine_ptr e = playing(sink_document(chunk), &id);
    const double worst = play(e.get(), 0.1);
    EXPECT_LT(worst, 0.5);
    int off = 0, spent = 0;
    for (const auto &l : log.lines()) {
        off += l.level == "ERROR" &&
               l.message.find("function on_process switched off: 3 calls in a row ran too long, in script sink 0") !=
                   std::string::npos;
        spent += l.message.find("on_process: script ran too long") != std::string::npos;
    }
    EXPECT_EQ(off, 1);
    EXPECT_GE(spent, 1);
}

// A flood of events, each of which makes the engine say the same thing, says it once a step
// with the number of its repeats, and the engine plays on: 20,000 "/sink" messages a step for
// a script sink that keeps every event (its in heap overflows), and 5,000 "/lua" messages a
// step naming a script the track lacks, for two seconds of audio. Each once logged a WARNING
// line per event (hundreds of thousands), the first also CRITICAL lines of a value left on
// the Lua stack.
TEST(ScriptSinkCosts, FloodsOfEventsAreSaidOncePerStep)
{
    const std::vector<uint8_t> note = message("/n", "i", {tembric_osc_value{.i = 7}});
    tembric_osc_value sink_args[2] = {};
    sink_args[0].i = 0;
    sink_args[1].b.data = note.data();
    sink_args[1].b.len = (int32_t)note.size();
    tembric_osc_value lua_args[2] = {};
    lua_args[0].s.data = "missing";
    lua_args[0].s.len = 7;
    lua_args[1].s.data = "f";
    lua_args[1].s.len = 1;
    const struct {
        const char *what;
        std::vector<uint8_t> event;
        int per_step;
        const char *said; // the line each event once brought
    } cases[] = {
        {"/sink", message("/sink", "ib", {sink_args[0], sink_args[1]}), 20000,
         "Sink script 0 failed to push event to in heap: Queue or heap is full"},
        {"/lua", message("/lua", "ss", {lua_args[0], lua_args[1]}), 5000, "Invalid script uuid: missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log(TQ_LOG_LEVEL_WARNING);
        int id = -1;
        engine_ptr e = playing(sink_document("return { on_event = function(i, s, d, e) return e end }"), &id);
        const double worst = play(e.get(), 2.0, [&] {
            for (int k = 0; k < c.per_step; ++k)
                tembric_event_push(e.get(), id, 0, (const char *)c.event.data(), (int)c.event.size());
        });
        EXPECT_LT(worst, 0.5);
        EXPECT_LE(lines_at(log, "WARNING"), 1000);
        EXPECT_GE(log.count(c.said), 1) << "the first time it comes, the line is logged whole";
        EXPECT_TRUE(log.contains("Lines left out of the log from here in the last"));
        EXPECT_FALSE(log.contains("lua top"));
        EXPECT_EQ(lines_at(log, "CRITICAL"), 0);
        int64_t status = -1;
        EXPECT_EQ(tembric_get_param_int(e.get(), id, tembric_find_param(e.get(), id, "status"), &status), 0);
        EXPECT_EQ(status, 1) << "the track plays on";
    }
}
