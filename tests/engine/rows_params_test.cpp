// The rows of R that read and write parameters, push events, log, ease and quantise, driven
// from a script of a track loaded into a real engine. Each case is one Lua expression; the
// script runs it under pcall and reports "ok:<value>" or "err:<message>" through the error
// text of its call, which the registry keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/track.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "foundation/strtable.h"
#include "scripting/registry.h"
#include "support.h"
#include "tembric.h"

namespace {

// Hands the engine to tembric_free when the unique_ptr goes, so each fixture releases its engine
// at the end of its test.
struct engine_deleter {
    void operator()(tembric_engine *e) const { tembric_free(e); }
};
using engine_ptr = std::unique_ptr<tembric_engine, engine_deleter>;

// One case: an expression, and the result it should give. An "err:" result is compared only by its
// ending, because raised messages carry a position in front.
struct row_case {
    const char *expression; // Lua; ID is the track's id
    const char *expected;   // "ok:<tostring of the result>" or "err:" and a text the message ends with
};

// Quotes text for a JSON document by putting a backslash before each quote and backslash, and
// writing each newline as \n. Other characters pass unchanged, so a"b followed by a newline
// becomes "a\"b\n".
std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// A track whose script "rows" holds one function per case and a runner.
std::string track_document(const std::vector<row_case> &cases)
{
    // Case k becomes C[k], a function of ID that returns the expression. The index in C matches
    // the position in the vector, so run(k, ...) calls case k.
    std::string lua = "local C = {}\n";
    for (size_t k = 0; k < cases.size(); ++k)
        lua += "C[" + std::to_string(k) + "] = function(ID) return " + cases[k].expression + " end\n";
    // The runner traps the case's error with pcall and then always raises through assert(false,
    // ...). The value travels out inside the error message between #< and >#. tostring turns a
    // missing value into "nil", which is where "ok:nil" comes from.
    lua +=
        "return { run = function(k, id)\n"
        "  local ok, v = pcall(C[k], id)\n"
        "  assert(false, '#<' .. (ok and 'ok:' or 'err:') .. tostring(v) .. '>#')\n"
        "end }\n";
    // One tempo, one 16-second note sequence, and the generated Lua as the data of a script named
    // "rows".
    return "{\"name\": \"rows\", \"tempi\": [[0, 1000000]], \"sequences\": [{\"id\": \"s\", \"type\": "
           "\"midi_note\", \"duration\": 16000000}], \"scripts\": {\"rows\": {\"type\": \"lua_str\", \"data\": " +
           json_string(lua) + "}}}";
}

struct rows_fixture {
    engine_ptr engine{tembric_new()};
    int track_id = -1;
    int script_id = -1;

    explicit rows_fixture(const std::vector<row_case> &cases)
    {
        // EXPECT rather than ASSERT is used here because a constructor cannot return early. A
        // failed load leaves track_id negative, and every later check then fails.
        track_id = tembric_add_track_from_string(engine.get(), track_document(cases).c_str());
        EXPECT_GE(track_id, 0);
        const tq_timeline_track *t = tembric_find_track_(engine.get(), track_id);
        // If no track is found, script_id stays -1.
        if (t)
            script_id = tq_timeline_strtable_get(&t->script_names, "rows", 4);
        EXPECT_GE(script_id, 0);
    }

    // What case k gave, as "ok:..." or "err:...".
    std::string run(int k, int id)
    {
        // Two integer arguments, the case index and the track id, matching the "ii" signature.
        tq_timeline_osc_value args[2];
        args[0].i = k;
        args[1].i = id;
        const int r =
            tq_timeline_scripting_call_function(&engine->scripting, script_id, "run", "ii", 2, args, 0, nullptr);
        // The runner always raises, so only TQ_TIMELINE_ERR_SCRIPT is expected. The result is read
        // from that call's stored error message.
        EXPECT_EQ(r, TQ_TIMELINE_ERR_SCRIPT);
        const std::string m = tq_timeline_scripting_get_script_error_message(&engine->scripting, script_id);
        // The value sits between the first #< and the last >#. For a message such as "...:3:
        // #<ok:2048>#", this yields "ok:2048", even if the value itself contains ">#".
        const size_t a = m.find("#<"), b = m.rfind(">#");
        // A message with no markers is returned whole behind "no result in: ", so the comparison
        // fails and shows it.
        if (a == std::string::npos || b == std::string::npos || b < a)
            return "no result in: " + m;
        return m.substr(a + 2, b - a - 2);
    }

    void check(const std::vector<row_case> &cases, int id)
    {
        for (size_t k = 0; k < cases.size(); ++k) {
            const std::string got = run(static_cast<int>(k), id);
            const std::string want = cases[k].expected;
            // This is a prefix test for "err:". When it passes, got must also start with "err:"
            // and end with want minus those four characters. For example, "err:Invalid lane index:
            // 999" must end with the 23 characters "Invalid lane index: 999". The size test keeps
            // the subtraction in compare from wrapping below zero.
            if (want.rfind("err:", 0) == 0) {
                // Raised messages carry the script position before the text.
                EXPECT_TRUE(got.rfind("err:", 0) == 0 && got.size() >= want.size() - 4 &&
                            got.compare(got.size() - (want.size() - 4), want.size() - 4, want.substr(4)) == 0)
                    << cases[k].expression << "\n  got:  " << got << "\n  want: " << want;
            } else {
                // An "ok:" result must match exactly, including Lua's number formatting: 0.5
                // rather than 0.50, and 512 rather than 512.0.
                EXPECT_EQ(got, want) << cases[k].expression;
            }
        }
    }
};

// The cases run in order on one engine, so later cases see earlier writes. Setting block_size to
// 512.9 reads back as 512, and after six refused sets, block_size still reads 512. That shows a
// refused set changes nothing.
TEST(RowsParams, EngineParameters)
{
    const std::vector<row_case> cases = {
        {"R.get_engine_param('block_size')", "ok:2048"},
        {"(function() R.set_engine_param('track_gain', 0.5) return R.get_engine_param('track_gain') end)()", "ok:0.5"},
        {"(function() R.set_engine_param('block_size', 512.9) return R.get_engine_param('block_size') end)()",
         "ok:512"},
        {"(function() R.set_engine_param('lookahead', '2000') return R.get_engine_param('lookahead') end)()",
         "ok:2000"},
        // Ranges the host may leave but a script may not.
        {"R.set_engine_param('block_size', 16)", "err:Parameter \"block_size\" returned an error: Invalid value"},
        {"R.set_engine_param('block_size', 100000)", "err:Parameter \"block_size\" returned an error: Invalid value"},
        {"R.set_engine_param('sample_rate', 1000)", "err:Parameter \"sample_rate\" returned an error: Invalid value"},
        {"R.set_engine_param('sample_rate', 0/0)", "err:Parameter \"sample_rate\" returned an error: Invalid value"},
        {"R.set_engine_param('lookahead', -1)", "err:Parameter \"lookahead\" returned an error: Invalid value"},
        {"R.set_engine_param('lookahead', '9999999')", "err:Parameter \"lookahead\" returned an error: Invalid value"},
        {"R.get_engine_param('block_size')", "ok:512"},
        {"R.set_engine_param('current_time', 5)", "err:Parameter \"current_time\" returned an error: Unsupported"},
        {"R.get_engine_param('skip')", "err:Parameter \"skip\" returned an error: Unsupported"},
        {"R.get_engine_param('nope')", "err:Parameter not found: \"nope\""},
        {"R.set_engine_param('track_gain', nil)", "err:Invalid parameter type: nil"},
        {"R.set_engine_param('track_gain', {})", "err:Invalid parameter type: table"},
        {"R.set_engine_param('track_gain')", "err:bad argument #2 to '?' (value expected)"},
        {"R.get_engine_param()", "err:bad argument #1 to '?' (string expected, got no value)"},
    };
    rows_fixture f(cases);
    f.check(cases, f.track_id);
}

// pre_roll given 2.9 reads back as 2. ID + 2^32 is clamped to the int maximum, so the error names
// 2147483647 rather than the real id.
TEST(RowsParams, TrackParametersAndHostOnlyOnes)
{
    const std::vector<row_case> cases = {
        {"R.get_track_param(ID, 'name')", "ok:rows"},
        {"(function() R.set_track_param(ID, 'pre_roll', 2.9) return R.get_track_param(ID, 'pre_roll') end)()", "ok:2"},
        {"(function() R.set_track_param(ID, 'events_enabled', true) return R.get_track_param(ID, 'events_enabled') "
         "end)()",
         "ok:true"},
        {"R.set_track_param(ID, 'disk_streaming', true)",
         "err:Parameter \"disk_streaming\" returned an error: Unsupported"},
        {"R.set_track_param(ID, 'asset_base_path', '/etc')",
         "err:Parameter \"asset_base_path\" returned an error: Unsupported"},
        {"R.get_track_param(ID, 'disk_streaming')", "ok:false"},
        {"R.set_track_param(ID, 'pre_roll')", "err:bad argument #3 to '?' (value expected)"},
        {"R.get_track_param(ID, 'nope')", "err:Parameter not found: \"nope\""},
        // A huge id saturates instead of wrapping onto the track.
        {"R.get_track_param(ID + 2^32, 'name')", "err:Invalid track ID: 2147483647"},
    };
    rows_fixture f(cases);
    f.check(cases, f.track_id);
}

// An id names a slot through id & 127 and then must match exactly.
TEST(RowsParams, TrackIdsThatNameNoTrack)
{
    // Each % in an expected text stands for the id under test. next_quant_beat does not raise
    // here; it returns -3 as its value.
    const std::vector<row_case> cases = {
        {"R.get_track_param(ID, 'name')", "err:Invalid track ID: %"},
        {"R.set_track_param(ID, 'pre_roll', 1)", "err:Invalid track ID: %"},
        {"R.get_lane_param(ID, 0, 'status')", "err:Invalid track ID: %"},
        {"R.get_sink_param(ID, 0, 'x')", "err:Invalid track ID: %"},
        {"R.get_audio_param(ID, 'num_channels')", "err:Invalid track ID: %"},
        {"R.set_audio_channel_param(ID, -1, 'amp', 1)", "err:Invalid track ID: %"},
        {"R.get_audio_plugin_param(ID, 0, 0, 'x')", "err:Invalid track ID: %"},
        {"R.lane_next_quant_beat(ID, 0, 1000000, 0)", "err:Invalid track ID: %"},
        {"R.next_quant_beat(ID, 1000000, 0)", "ok:-3"},
    };
    // The track is loaded once; check then reruns the same case functions with each bad id.
    rows_fixture f(cases);
    const int real = f.track_id;
    // With a real id of 0, the ids 128, 256, -128 and INT32_MIN all reduce to slot 0 under & 127,
    // and -1 and -129 reduce to slot 127. Each id must still be refused.
    for (int bad : {real + 128, real + 256, -1, -129, real - 128, INT32_MIN}) {
        std::vector<row_case> expected = cases;
        std::vector<std::string> texts;
        for (auto &c : expected) {
            std::string want = c.expected;
            const size_t p = want.find('%');
            if (p != std::string::npos)
                want.replace(p, 1, std::to_string(bad));
            texts.push_back(want);
        }
        // Pointers are taken only after texts is complete. A push_back could reallocate and move
        // the strings, which would leave earlier c_str pointers dangling.
        for (size_t k = 0; k < expected.size(); ++k)
            expected[k].expected = texts[k].c_str();
        // Labels any failure inside check with the id that caused it.
        SCOPED_TRACE("id " + std::to_string(bad));
        f.check(expected, bad);
    }
}

// A freshly loaded lane reports a scrub_quant of 1000000. Indexes 999 and -1 are both refused.
TEST(RowsParams, LanesSinksChannelsAndPlugins)
{
    const std::vector<row_case> cases = {
        {"R.get_lane_param(ID, 0, 'scrub_quant')", "ok:1000000"},
        {"(function() R.set_lane_param(ID, 1, 'scrub_quant', 250000) return R.get_lane_param(ID, 1, 'scrub_quant') "
         "end)()",
         "ok:250000"},
        {"R.get_lane_param(ID, 999, 'status')", "err:Invalid lane index: 999"},
        {"R.set_lane_param(ID, -1, 'status', 0)", "err:Invalid lane index: -1"},
        {"R.get_sink_param(ID, 999, 'x')", "err:Invalid sink index: 999"},
        {"R.get_audio_param(ID, 'num_channels')", "ok:0"},
        // A negative channel names the master for the setter only.
        {"(function() R.set_audio_channel_param(ID, -1, 'amp', 0.25) return 1 end)()", "ok:1"},
        {"R.get_audio_channel_param(ID, -1, 'amp')", "err:Channel not found: -1"},
        {"R.get_audio_channel_param(ID, 0, 'amp')", "err:Channel not found: 0"},
        {"R.get_audio_plugin_param(ID, -1, 0, 'x')", "err:Channel not found: -1"},
        {"R.set_audio_channel_param(ID, -1, 'amp')", "err:bad argument #4 to '?' (value expected)"},
        {"R.set_audio_plugin_param(ID, 0, 0, 'x')", "err:bad argument #5 to '?' (value expected)"},
        {"R.set_sink_param(ID, 0, 'x')", "err:bad argument #4 to '?' (value expected)"},
    };
    rows_fixture f(cases);
    f.check(cases, f.track_id);
    // The getter refuses channel -1, so the master amp is read from the track directly. This
    // proves that the setter's 0.25 took effect.
    const tq_timeline_track *t = tembric_find_track_(f.engine.get(), f.track_id);
    ASSERT_NE(t, nullptr);
    EXPECT_FLOAT_EQ(t->audio_context.master.amp.load(), 0.25f);
}

TEST(RowsParams, PushEventReachesTrackAndEngine)
{
    // A push gives 12 both for the track's id and for -1, which addresses the engine. ID + 128
    // fails with -3, and a string or a missing value is refused in place of a blob.
    const std::vector<row_case> cases = {
        {"R.push_event(ID, 0, (R.osc_encode('/status', '')))", "ok:12"},
        {"R.push_event(-1, 0, (R.osc_encode('/status', '')))", "ok:12"},
        {"R.push_event(ID + 128, 0, (R.osc_encode('/status', '')))", "err:Could not push event (-3): Not found"},
        {"R.push_event(ID, 0, 'x')", "err:bad argument #3 to '?' (blob expected, got string)"},
        {"R.push_event(ID, 0)", "err:bad argument #3 to '?' (blob expected, got no value)"},
    };
    rows_fixture f(cases);
    f.check(cases, f.track_id);
}

TEST(RowsParams, PushEventToAFullEngineQueue)
{
    // 100000 pushes to the engine (-1) with nothing processed. The first refusal raises, which
    // ends the loop, and pcall reports it.
    const std::vector<row_case> cases = {
        {"(function() for k = 1, 100000 do R.push_event(-1, 0, (R.osc_encode('/status', ''))) end end)()",
         "err:Could not push event (-8): Queue or heap is full"},
    };
    rows_fixture f(cases);
    // Captures logs at level NONE while the flood runs.
    test_support::log_capture quiet(TQ_LOG_LEVEL_NONE);
    f.check(cases, f.track_id);
}

TEST(RowsGeneral, EasingAndQuantisation)
{
    // map clamps its input to 0..1 before scaling: 0.25 gives 10 + 0.25 * 10 = 12.5, and -1 and 2
    // give the ends. unmap clamps in the same way, and with equal ends it gives 1. An unknown
    // curve, 9999, behaves as linear within the same clamp.
    const std::vector<row_case> cases = {
        {"R.map(0.25, 10, 20)", "ok:12.5"},
        {"R.map(-1, 10, 20)", "ok:10"},
        {"R.map(2, 10, 20)", "ok:20"},
        {"R.unmap(15, 10, 20)", "ok:0.5"},
        {"R.unmap(30, 10, 20)", "ok:1"},
        {"R.unmap(3, 7, 7)", "ok:1"},
        {"R.interpolate(R.INTERP_LINEAR or 0, 0.5)", "ok:0.5"},
        {"R.interpolate(9999, 0.3)", "ok:0.3"},
        {"R.interpolate(9999, -2)", "ok:0"},
        {"R.interpolate(9999, 7)", "ok:1"},
        {"R.map(1)", "err:bad argument #2 to '?' (number expected, got no value)"},
        {"R.next_quant_beat(ID, 1000000, 0)", "ok:0"},
        {"R.lane_next_quant_beat(ID, 0, 1000000, 0)", "ok:0"},
        {"R.lane_next_quant_beat(ID, 999, 1000000, 0)", "err:Invalid lane index: 999"},
    };
    rows_fixture f(cases);
    f.check(cases, f.track_id);
}

TEST(RowsGeneral, LogLines)
{
    const std::vector<row_case> cases = {
        {"R.log_info('ready', 3)", "ok:nil"},
        {"R.log_warning()", "ok:nil"},
        {"R.log_error('a\\nb')", "ok:nil"},
        {"R.log_debug('hidden')", "ok:nil"},
        {"R.log_critical(string.rep('x', 3000))", "ok:nil"},
    };
    rows_fixture f(cases);
    // Every captured line should begin with the script id in angle brackets and the script name.
    const std::string head = "<" + std::to_string(f.script_id) + ">[rows] ";
    // Capture starts after the load and at INFO, so the log_debug line ("hidden") must not appear.
    test_support::log_capture logs(TQ_LOG_LEVEL_INFO);
    f.check(cases, f.track_id);
    // Arguments are logged in order, strings quoted and each value separated by a tab.
    EXPECT_TRUE(logs.has("INFO", "tq_timeline_lua_api_log_info_", head + "\"ready\"\t3"));
    EXPECT_TRUE(logs.has("WARNING", "tq_timeline_lua_api_log_warning_", head));
    // A newline in the text cannot start a second line.
    EXPECT_TRUE(logs.has("ERROR", "tq_timeline_lua_api_log_error_", head + "\"a\\nb\""));
    EXPECT_FALSE(logs.contains("hidden"));
    // The 3000 x's are cut; at least 2046 of them follow the opening quote.
    EXPECT_TRUE(logs.has("CRITICAL", "tq_timeline_lua_api_log_critical_", head + "\"" + std::string(2046, 'x')));
}

} // namespace
