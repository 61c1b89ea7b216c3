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
    // Pushes a message into the track, taken at its next step.
    void push(const char *address, const char *tags, const std::vector<tq_timeline_osc_value> &values)
    {
        const std::vector<uint8_t> bytes = ctx_test::osc_bytes(address, tags, values);
        ASSERT_EQ(tembric_event_push(e.get(), id, 0, reinterpret_cast<const char *>(bytes.data()), (int)bytes.size()),
                  (int)bytes.size());
    }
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

// A performer (lane 8) that plays C4 at every half beat of a loop (four beats unless given),
// with what else the document holds (`extra`: members, each ending in a comma). With a Lua
// statement `set`, a script marker at beat 1 runs it on its first call (track id t).
std::string half_beat_doc(const std::string &extra, int64_t loop = 4 * kBeat, const std::string &set = "")
{
    std::string items;
    for (int k = 0; k < 8; ++k)
        items += std::string(k ? "," : "") + "{\"type\": \"midi_note\", \"offset\": " + std::to_string(k * kBeat / 2) +
                 ", \"duration\": 200000, \"pitch\": 60, \"velocity\": 100}";
    std::string marker, script;
    if (!set.empty()) {
        marker =
            "{\"id\": \"k\", \"type\": \"script\", \"offset\": 1000000, \"duration\": 0,"
            " \"data\": {\"script\": \"k\", \"function\": \"set\"}}, ";
        script =
            "\"scripts\": {\"k\": {\"type\": \"lua_str\", \"data\": \"done = false return { set = function(t)"
            " if not done then done = true " +
            set + " end end }\"}},";
    }
    return "{\"name\": \"half beats\", \"tempi\": [[0, 1000000]], " + extra + script +
           " \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 4000000,"
           " \"items\": [" +
           items +
           "]}],"
           " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"sequences\": [\"s\"],"
           " \"b\": {\"n\": {\"type\": \"note\"}}, \"graph\": [{\"value\": [\"b\", \"n\"]}]}],"
           " \"markers\": [" +
           marker + "{\"id\": \"l\", \"type\": \"jump\", \"offset\": 0, \"duration\": " + std::to_string(loop) +
           ", \"data\": {\"offset\": 0}}]}";
}

// The "hii" offsets (track microbeats) of the events with the address that the host got.
std::vector<int64_t> offsets_of(const std::vector<ctx_test::msg> &events, const std::string &address, int is_theme = -1)
{
    std::vector<int64_t> out;
    for (const auto &m : events)
        if (m.address == address && (is_theme < 0 || m.is_theme == is_theme) && !m.values.empty())
            out.push_back(m.values[0].h);
    return out;
}

// A muted lane keeps its place in the music: it takes its loop's jumps while it sounds
// nothing, so that unmuted, passes later, it plays on where the loop stands.
TEST(LoopMutes, AnUnmutedLaneComesBackWhereTheLoopStands)
{
    const struct {
        const char *what;
        const char *tags;
        std::vector<tq_timeline_osc_value> mute, unmute;
    } cases[] = {
        {"/lane/status", "is", {ctx_test::vi(8), ctx_test::vs("muted")}, {ctx_test::vi(8), ctx_test::vs("playing")}},
        {"/param",
         "sisi",
         {ctx_test::vs("lane"), ctx_test::vi(8), ctx_test::vs("status"), ctx_test::vi(1)},
         {ctx_test::vs("lane"), ctx_test::vi(8), ctx_test::vs("status"), ctx_test::vi(0)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const char *address = c.tags[0] == 'i' ? "/lane/status" : "/param";
        block_host host(half_beat_doc(""), 512);
        std::vector<ctx_test::msg> heard;
        const auto listen = [&] {
            for (auto &m : engine_test::drain_queue(&host.e->process_queue))
                heard.push_back(m);
        };
        host.play_to(2 * kBeat + kBeat / 4);
        host.push(address, c.tags, c.mute);
        host.play_to(9 * kBeat + kBeat / 4);
        listen();
        EXPECT_EQ(offsets_of(heard, "/noteon").back(), 2 * kBeat) << "muted late";
        host.push(address, c.tags, c.unmute);
        host.play_to(16 * kBeat + kBeat / 4);
        listen();
        // Beats 0 to 2 before the mute, then from the first half beat after the unmute to
        // beat 16 (the fifth pass's first note), on the loop's grid.
        std::vector<int64_t> want;
        for (int64_t b = 0; b <= 2 * kBeat; b += kBeat / 2)
            want.push_back(b);
        for (int64_t b = 9 * kBeat + kBeat / 2; b <= 16 * kBeat; b += kBeat / 2)
            want.push_back(b);
        EXPECT_EQ(offsets_of(heard, "/noteon"), want);
    }
}

// A region entry that begins inside the process step of a loop's jump (a microbeat or half
// a block after the loop's target) plays on every pass, after the entry the jump lands in,
// at every block size; for tempo entries as for scale entries.
TEST(LoopRegions, AnEntryInsideTheJumpsStepPlaysOnEveryPass)
{
    constexpr int64_t kLoop = 2 * kBeat;
    constexpr int kPasses = 4;
    const std::string ionian = "{\"octave_length\": 12, \"degrees\": [0, 2, 4, 5, 7, 9, 11]}";
    const std::string dorian = "{\"octave_length\": 12, \"degrees\": [0, 2, 3, 5, 7, 9, 10]}";
    for (const int block : {64, 512, 2048}) {
        for (const int64_t after : {(int64_t)1, (int64_t)block * 1000000 / kRate / 2}) {
            for (const bool tempo : {true, false}) {
                SCOPED_TRACE("block " + std::to_string(block) + ", entry at " + std::to_string(after) +
                             (tempo ? ", tempo" : ", scale"));
                const std::string at = std::to_string(after);
                const std::string entries = tempo ? "\"tempi\": [[0, 1000000], [" + at + ", 1000000]],"
                                                  : "\"scales\": [[0, " + ionian + "], [" + at + ", " + dorian + "]],";
                const std::string doc =
                    "{\"name\": \"regions\", " + entries +
                    " \"sequences\": [{\"id\": \"q\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 16000000}],"
                    " \"markers\": [{\"id\": \"l\", \"type\": \"jump\", \"offset\": 0, \"duration\": " +
                    std::to_string(kLoop) + ", \"data\": {\"offset\": 0}}]}";
                block_host host(doc, block);
                // After a jump each entry reaches the host in the step whose window holds it, not a
                // step late (a track's first steps are another matter).
                std::vector<int64_t> got;
                while (host.beat() < (kPasses - 1) * kLoop + kBeat) {
                    host.play_to(host.beat() + 1);
                    const tq_timeline_clock &clock = host.e->track->context->clock;
                    for (const int64_t o :
                         offsets_of(engine_test::drain_queue(&host.e->process_queue), tempo ? "/tempo" : "/scale")) {
                        if (o >= kLoop) {
                            EXPECT_GE(o, clock.beat_start)
                                << "late, in the step [" << clock.beat_start << ", " << clock.beat_end << ")";
                        }
                        got.push_back(o);
                    }
                }
                std::vector<int64_t> want;
                for (int k = 0; k < kPasses; ++k) {
                    want.push_back(k * kLoop);
                    want.push_back(k * kLoop + after);
                }
                EXPECT_EQ(got, want);
            }
        }
    }
}

// A tempo entry sets the tempo each time it plays, unlike a key entry: a loop coming back to
// the entry in force sets and sends it again, so that a tempo a script set (through the
// track's "bpm", or a "/tempo" pushed into the track) lasts until that return.
TEST(LoopTempo, EveryLoopSetsTheEntryInForceAgain)
{
    const struct {
        const char *what;
        std::string set;            // run by a script marker at beat 1 of the first pass
        double bpm;                 // after three passes
        std::vector<int64_t> tempi; // the "/tempo" offsets the host gets (a pushed one: the 0 it was pushed at)
    } cases[] = {
        {"the document's entry alone", "", 60.0, {0, 4 * kBeat, 8 * kBeat, 12 * kBeat}},
        {"a script's bpm", "R.set_track_param(t, 'bpm', 90)", 60.0, {0, 4 * kBeat, 8 * kBeat, 12 * kBeat}},
        {"a pushed tempo",
         "R.push_event(t, 0, R.osc_encode('/tempo', 'd', 90))",
         60.0,
         {0, 0, 4 * kBeat, 8 * kBeat, 12 * kBeat}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        block_host host(half_beat_doc("", 4 * kBeat, c.set), 512);
        host.play_to(3 * 4 * kBeat + kBeat / 2);
        EXPECT_EQ(offsets_of(engine_test::drain_queue(&host.e->process_queue), "/tempo"), c.tempi);
        double bpm = 0.0;
        ASSERT_EQ(
            tembric_get_param_float(host.e.get(), host.id, tembric_find_param(host.e.get(), host.id, "bpm"), &bpm), 0);
        EXPECT_EQ(bpm, c.bpm);
    }
}

// A theme following a track takes the track's key entries as they begin, as the track's own
// note sinks do: a key a script set on the theme's note sink holds when the track loops
// back to its only key entry, while a key pushed into the track holds only until that
// return.
TEST(LoopKeys, ATrackLoopLeavesAThemesKeyAsItIs)
{
    const std::string track_doc =
        "{\"name\": \"keyed\", \"tempi\": [[0, 1000000]], \"roots\": [[0, 0]],"
        " \"scales\": [[0, {\"octave_length\": 12, \"degrees\": [0, 2, 4, 5, 7, 9, 11]}]],"
        " \"sequences\": [{\"id\": \"q\", \"type\": \"midi_note\", \"offset\": 0, \"duration\": 16000000}],"
        " \"markers\": [{\"id\": \"l\", \"type\": \"jump\", \"offset\": 0, \"duration\": 4000000,"
        " \"data\": {\"offset\": 0}}]}";
    const struct {
        const char *what;
        bool on_theme;  // the theme's script sets out_root 2 at beat 1; else the host pushes "/root" 2 into the track
        int after_loop; // the pitch of the theme's C4 once the track has looped
    } cases[] = {
        {"a script's key on the theme's sink", true, 62},
        {"a key pushed into the track", false, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string theme_doc =
            half_beat_doc("", 4 * kBeat, c.on_theme ? "R.set_sink_param(t, 0, 'out_root', 2)" : "");
        block_host host(track_doc, 512);
        const int theme = tembric_add_track_from_string(host.e.get(), theme_doc.c_str());
        ASSERT_GE(theme, 0);
        // Both start together, as a host that sets its roles before it plays.
        ASSERT_EQ(tembric_set_track(host.e.get(), host.id), 0);
        ASSERT_EQ(tembric_set_theme(host.e.get(), theme), 0);
        tembric_start(host.e.get());
        host.play_to(kBeat + kBeat / 4);
        if (!c.on_theme)
            host.push("/root", "f", {ctx_test::vf(2.0f)});
        host.play_to(7 * kBeat + kBeat / 4);
        std::vector<int> pitches;
        for (const auto &m : engine_test::drain_queue(&host.e->process_queue))
            if (m.address == "/noteon" && m.is_theme == 1)
                pitches.push_back((int)std::lround(m.values[3].f));
        // Beats 0 to 1 in C, then in D (from 1.5 when the host's push comes a step late),
        // then from beat 4 (the track's loop) as the case says.
        ASSERT_EQ(pitches.size(), 15u);
        EXPECT_EQ(pitches[0], 60);
        EXPECT_EQ(pitches[1], 60);
        EXPECT_EQ(pitches[3], 62);
        EXPECT_EQ(pitches[7], 62);
        for (size_t k = 8; k < pitches.size(); ++k)
            EXPECT_EQ(pitches[k], c.after_loop) << "note " << k;
    }
}

} // namespace
