// What a looping track does each time it comes round, as a host that renders in blocks
// meets it: script markers at the loop's start run on every pass, a key that a script set
// holds across loops while each key entry still applies as it begins, and the transport's
// harmony texts reach the host in their "%f" form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "support.h"
#include "timeline/note_sink.h"

namespace {

using engine_test::engine_ptr;

constexpr int kRate = 48000;
constexpr int64_t kBeat = 1000000;

const bool quiet = (tq_timeline_logger_set_log_level(TQ_LOG_LEVEL_ERROR), true);

// An engine that plays the document from its start, a process step before each rendered
// block of `block` frames, as a host does.
struct block_host {
    engine_ptr e{tembric_new()};
    int id = -1;
    int block;
    std::vector<float> l, r;

    block_host(const std::string &doc, int block_frames) : block(block_frames), l(block_frames), r(block_frames)
    {
        tq_timeline_component_set_param_float(&e->component, TEMBRIC_PARAM_SAMPLE_RATE, kRate);
        tq_timeline_component_set_param_int(&e->component, TEMBRIC_PARAM_BLOCK_SIZE, block);
        id = tembric_add_track_from_string(e.get(), doc.c_str());
        EXPECT_GE(id, 0) << doc;
        EXPECT_EQ(tembric_set_track(e.get(), id), 0);
        tembric_start(e.get());
    }
    int64_t beat() const { return e->track->context->clock.beat_start; }
    // Steps and renders until the track's clock reaches the beat.
    void play_to(int64_t beat_end)
    {
        while (beat() < beat_end) {
            tembric_process(e.get(), -1);
            float *bufs[2] = {l.data(), r.data()};
            ASSERT_EQ(tembric_render_planar(e.get(), block, 2, bufs, kRate), 0);
        }
    }
};

// A marker's call as the script logs it: "<function> <offset>".
std::map<std::string, std::vector<int64_t>> marker_calls(const test_support::log_capture &log)
{
    std::map<std::string, std::vector<int64_t>> calls;
    for (const auto &line : log.lines()) {
        char name[16];
        long long offset = 0;
        const size_t at = line.message.find("\"mark ");
        if (at != std::string::npos && sscanf(line.message.c_str() + at, "\"mark %15s %lld", name, &offset) == 2)
            calls[name].push_back(offset);
    }
    return calls;
}

// Script markers at the loop's start (its first microbeat, the next one, a point inside the
// process step that makes the jump) run each time playback passes them, as a marker in the
// middle of the loop does, at the context time they fall due on each pass; whatever the
// host's block size.
TEST(LoopMarkers, RunOnEveryPassAtAnyBlockSize)
{
    constexpr int64_t kLoop = 2 * kBeat;
    constexpr int kPasses = 5;
    for (const int block : {64, 512, 2048}) {
        SCOPED_TRACE("block " + std::to_string(block));
        // Half a block after the loop's start (60 BPM: a microbeat a microsecond) lies in the
        // step that makes the jump.
        const int64_t in_step = (int64_t)block * 1000000 / kRate / 2;
        const std::map<std::string, int64_t> markers = {
            {"start", 0}, {"next", 1}, {"in_step", in_step}, {"middle", kBeat}};
        std::string list;
        for (const auto &m : markers)
            list += "{\"id\": \"" + m.first + "\", \"type\": \"script\", \"offset\": " + std::to_string(m.second) +
                    ", \"duration\": 0, \"data\": {\"script\": \"s\", \"function\": \"" + m.first + "\"}}, ";
        std::string functions;
        for (const auto &m : markers)
            functions += m.first + " = function(t, l, n, offset) R.log_info(string.format('mark " + m.first +
                         " %d', offset)) end, ";
        const std::string doc =
            "{\"name\": \"loop\", \"tempi\": [[0, 1000000]],"
            " \"sequences\": [{\"id\": \"q\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 16000000}],"
            " \"markers\": [" +
            list + "{\"id\": \"l\", \"type\": \"jump\", \"offset\": 0, \"duration\": " + std::to_string(kLoop) +
            ", \"data\": {\"offset\": 0}}],"
            " \"scripts\": {\"s\": {\"type\": \"lua_str\", \"data\": \"return { " +
            functions + "}\"}}}";
        test_support::log_capture log;
        block_host host(doc, block);
        // Every marker passed kPasses times, none a sixth.
        host.play_to((kPasses - 1) * kLoop + kBeat + kBeat / 2);
        const auto calls = marker_calls(log);
        for (const auto &m : markers) {
            SCOPED_TRACE(m.first);
            std::vector<int64_t> due;
            for (int k = 0; k < kPasses; ++k)
                due.push_back(k * kLoop + m.second);
            const auto it = calls.find(m.first);
            EXPECT_EQ(it == calls.end() ? std::vector<int64_t>{} : it->second, due);
        }
    }
}

// The pitches the host is sent ("/noteon") while a looping track plays. The performer plays
// C4 (60) at every half beat of a four-beat loop; a script marker at its start runs the Lua
// statement `set` (track id t) on its first call only.
std::vector<int> looped_pitches(const std::string &keys, const std::string &set, int passes)
{
    std::string items;
    for (int k = 0; k < 8; ++k)
        items += std::string(k ? "," : "") + "{\"type\": \"midi_note\", \"offset\": " + std::to_string(k * kBeat / 2) +
                 ", \"duration\": 200000, \"pitch\": 60, \"velocity\": 100}";
    const std::string doc =
        "{\"name\": \"key\", \"tempi\": [[0, 1000000]]" + keys +
        ", \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000,"
        " \"items\": [" +
        items +
        "]}],"
        " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"],"
        " \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}],"
        " \"markers\": [{\"id\": \"k\", \"type\": \"script\", \"offset\": 0, \"duration\": 0, \"data\": {\"script\": "
        "\"k\", \"function\": \"set\"}},"
        " {\"id\": \"l\", \"type\": \"jump\", \"offset\": 0, \"duration\": 4000000, \"data\": {\"offset\": 0}}],"
        " \"scripts\": {\"k\": {\"type\": \"lua_str\", \"data\": \"done = false return { set = function(t)"
        " if not done then done = true " +
        set + " end end }\"}}}";
    block_host host(doc, 512);
    std::vector<int> pitches;
    // Each pass, and the first note of one more.
    const int64_t end = passes * 4 * kBeat + kBeat / 4;
    while (host.beat() < end) {
        host.play_to(host.beat() + 1);
        for (const auto &m : engine_test::drain_queue(&host.e->process_queue))
            if (m.address == "/noteon")
                pitches.push_back((int)std::lround(m.values[3].f));
    }
    return pitches;
}

// A key a script set on its note sink holds when the loop comes back to the document's only
// key entry, for the root as for the scale; two entries still each apply as they begin (the
// script's key holds only until the next one).
TEST(LoopKeys, AScriptsKeyHoldsAcrossLoopsUntilANewEntryBegins)
{
    const std::string ionian = "\"scales\": [[0, {\"octave_length\": 12, \"degrees\": [0, 2, 4, 5, 7, 9, 11]}]]";
    const std::string c_major = ", \"roots\": [[0, 0]], " + ionian;
    const std::string c_then_f = ", \"roots\": [[0, 0], [2000000, 5]], " + ionian;
    const std::vector<int> up(8, 62);
    const std::string root_up = "R.set_sink_param(t, 0, 'out_root', 2)";
    const std::string scale_up = "R.set_sink_param(t, 0, 'out_scale', '12 2 4 5 7 9 11 12')";
    const std::string push_up = "local m = R.osc_encode('/root', 'f', 2) R.push_event(t, 0, m)";
    const struct {
        const char *what;
        std::string keys;
        std::string set;
        std::vector<int> first, later; // a pass's pitches: the first, the later ones
    } cases[] = {
        {"root", c_major, root_up, up, up},
        // C4 is degree 0 of C major; a scale that starts a whole tone up sounds it as D4.
        {"scale", c_major, scale_up, up, up},
        // F major from beat 2 sounds C4 as written; the loop's return to C major is a new
        // entry, which ends the script's root.
        {"a second entry begins", c_then_f, root_up, {62, 62, 62, 62, 60, 60, 60, 60}, std::vector<int>(8, 60)},
        // A key pushed into the track (taken in the next step) is a key change like an entry:
        // the loop's return to the entry in force plays it again.
        {"a pushed key", c_major, push_up, {60, 62, 62, 62, 62, 62, 62, 62}, std::vector<int>(8, 60)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int> got = looped_pitches(c.keys, c.set, 3);
        std::vector<int> want = c.first;
        for (int k = 1; k < 3; ++k)
            want.insert(want.end(), c.later.begin(), c.later.end());
        want.push_back(c.later[0]);
        EXPECT_EQ(got, want);
    }
}

// The harmony texts the host polls are the "%f" form hosts and scripts parse (six decimals,
// one blank between numbers), and a long scale arrives whole: here two octaves of 24 notes.
TEST(TransportTexts, ScalesAndChordsReachTheHostInTheirFixedForm)
{
    std::string chromatic, chromatic_text = "24.000000";
    for (int k = 0; k < 24; ++k) {
        chromatic += (k ? ", " : "") + std::to_string(k);
        chromatic_text += " " + std::to_string(k) + ".000000";
    }
    const std::string doc =
        "{\"name\": \"texts\", \"tempi\": [[0, 1000000]],"
        " \"scales\": [[0, {\"octave_length\": 12, \"degrees\": [0, 2, 4, 5, 7, 9, 11]}],"
        " [1000000, {\"octave_length\": 24, \"degrees\": [" +
        chromatic +
        "]}], [2000000, {\"octave_length\": 12, \"degrees\": [0, 0.5, 2.25]}]],"
        " \"chords\": [[0, {\"root\": -3, \"semitones\": [0, 3.5, 7]}]],"
        " \"sequences\": [{\"id\": \"q\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000}]}";
    block_host host(doc, 512);
    host.play_to(3 * kBeat);
    std::vector<std::string> scales, chords;
    for (const auto &m : engine_test::drain_queue(&host.e->process_queue)) {
        if (m.address == "/scale" && m.values.size() == 5)
            scales.push_back(m.str(4));
        else if (m.address == "/chord" && m.values.size() == 4)
            chords.push_back(m.str(3));
    }
    EXPECT_EQ(scales, (std::vector<std::string>{
                          "12.000000 0.000000 2.000000 4.000000 5.000000 7.000000 9.000000 11.000000",
                          chromatic_text,
                          "12.000000 0.000000 0.500000 2.250000",
                      }));
    EXPECT_EQ(chords, std::vector<std::string>{"-3.000000 0.000000 3.500000 7.000000"});
}

} // namespace
