#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/engine_util.h"
#include "engine/track.h"
#include "foundation/status.h"
#include "scripting/script_sink.h"
#include "support.h"
#include "timeline/sink.h"

namespace {

using engine_test::engine_ptr;

const char kDoc[] =
    "{\"name\": \"t\", \"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"duration\": 4000000}]}";

int add(tembric_engine *e)
{
    return tembric_add_track_from_string(e, kDoc);
}

TEST(TrackSlots, IdsComeFromACounterThatOnlyGrows)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(add(e.get()), 0);
    EXPECT_EQ(add(e.get()), 1);
    EXPECT_EQ(add(e.get()), 2);
    EXPECT_EQ(tembric_remove_track(e.get(), 1), 0);
    EXPECT_EQ(tembric_remove_track(e.get(), 1), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(add(e.get()), 3);
    EXPECT_EQ(tembric_get_num_tracks(e.get()), 3);

    // Fill every slot: ids 4..128 take the free slots, slot 1 included (id 129).
    int last = 0;
    while (tembric_get_num_tracks(e.get()) < TEMBRIC_MAX_TRACKS)
        last = add(e.get());
    EXPECT_EQ(last, 129);
    EXPECT_EQ(add(e.get()), TQ_TIMELINE_ERR_FULL);
    EXPECT_EQ(e->next_id, 130 + TEMBRIC_MAX_TRACKS);
    // A stale handle: slot 5 is reused by a later id, and the old id names nothing.
    EXPECT_EQ(tembric_remove_track(e.get(), 5), 0);
    const int reused = add(e.get());
    EXPECT_EQ(reused & (TEMBRIC_MAX_TRACKS - 1), 5);
    EXPECT_EQ(tembric_get_num_assets(e.get(), 5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_set_track(e.get(), 5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_reset_track(e.get(), 5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(tembric_remove_track(e.get(), 5), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_STREQ(tembric_get_asset_id(e.get(), 5, 0), "");
    EXPECT_EQ(tembric_get_num_assets(e.get(), reused), 0);
}

TEST(TrackSlots, CounterWrapsPastTheLargestInt)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    e->next_id = INT32_MAX - 1;
    EXPECT_EQ(add(e.get()), INT32_MAX - 1);
    EXPECT_EQ(add(e.get()), INT32_MAX);
    // 0 names slot 0, which is free; id 2147483646 sits in slot 126 and 2147483647 in 127.
    EXPECT_EQ(add(e.get()), 0);
    EXPECT_EQ(tembric_get_num_tracks(e.get()), 3);
    EXPECT_EQ(tembric_remove_track(e.get(), INT32_MAX), 0);
    EXPECT_EQ(tembric_remove_track(e.get(), -1), TQ_TIMELINE_ERR_NOT_FOUND);
}

TEST(TrackSlots, BadInputIsRefused)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    test_support::log_capture logs;
    EXPECT_EQ(tembric_add_track_from_string(nullptr, kDoc), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tembric_add_track_from_string(e.get(), nullptr), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_LT(tembric_add_track_from_string(e.get(), "{not json"), 0);
    EXPECT_LT(tembric_add_track_from_path(e.get(), "/nonexistent/track.json"), 0);
    EXPECT_EQ(tembric_get_num_tracks(e.get()), 0);
    EXPECT_EQ(tembric_remove_track(nullptr, 0), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tembric_get_track(nullptr), TQ_TIMELINE_ERR_NOT_FOUND);
}

// Role changes as a sequence of steps: each gives its result, and afterwards the roles and
// the theme flags of both tracks are as listed.
TEST(TrackRoles, Sequences)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    const int a = add(e.get()), b = add(e.get());
    struct step {
        const char *what;
        int (*call)(tembric_engine *, int);
        int id;
        int result;
        int track, theme; // expected roles afterwards (-3: none)
    } steps[] = {
        {"track A", tembric_set_track, a, 0, a, TQ_TIMELINE_ERR_NOT_FOUND},
        {"theme A while A is the track", tembric_set_theme, a, TQ_TIMELINE_ERR_INVALID_ID, a,
         TQ_TIMELINE_ERR_NOT_FOUND},
        {"theme B", tembric_set_theme, b, 0, a, b},
        {"track B while B is the theme", tembric_set_track, b, TQ_TIMELINE_ERR_INVALID_ID, a, b},
        {"track of an unknown id", tembric_set_track, 77, TQ_TIMELINE_ERR_NOT_FOUND, a, b},
    };
    for (const step &s : steps) {
        EXPECT_EQ(s.call(e.get(), s.id), s.result) << s.what;
        EXPECT_EQ(tembric_get_track(e.get()), s.track) << s.what;
        EXPECT_EQ(tembric_get_theme(e.get()), s.theme) << s.what;
    }
    tq_timeline_track *ta = tembric_find_track_(e.get(), a), *tb = tembric_find_track_(e.get(), b);
    EXPECT_EQ(ta->is_theme, 0);
    EXPECT_EQ(tb->is_theme, 1);
    EXPECT_EQ(tb->context->transport_sink->is_theme, 1);
    EXPECT_EQ(ta->counterpart, tb);
    EXPECT_EQ(tb->counterpart, ta);
    // Removing the theme clears its role and the track's counterpart.
    EXPECT_EQ(tembric_remove_track(e.get(), b), 0);
    EXPECT_EQ(tembric_get_theme(e.get()), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(ta->counterpart, nullptr);
    EXPECT_EQ(tembric_unset_track(e.get()), 0);
    EXPECT_EQ(tembric_unset_track(e.get()), TQ_TIMELINE_ERR_NOT_FOUND);
}

TEST(TrackAssets, DeliveryChecksWhatItIsGiven)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    const int id = tembric_add_track_from_string(
        e.get(),
        "{\"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"duration\": 1}],"
        " \"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}},"
        " {\"id\": \"loop\", \"type\": \"audio\", \"data\": {\"uri\": \"loop.wav\"}}]}");
    ASSERT_GE(id, 0);
    ASSERT_EQ(tembric_get_num_assets(e.get(), id), 2);
    EXPECT_STREQ(tembric_get_asset_id(e.get(), id, 1), "loop");
    EXPECT_STREQ(tembric_get_asset_uri(e.get(), id, 0), "kit.sfz");
    EXPECT_STREQ(tembric_get_asset_type(e.get(), id, 0), "sfz");
    EXPECT_STREQ(tembric_get_asset_type(e.get(), id, 2), "");
    const char sfz[] = "<region> sample=*sine";
    struct {
        const char *what;
        int id;
        const char *asset, *type;
        const void *data;
        int length;
        int result;
    } cases[] = {
        {"bad track", id + 1, "kit", "sfz", sfz, (int)sizeof sfz - 1, TQ_TIMELINE_ERR_GENERIC},
        {"unknown asset", id, "drums", "sfz", sfz, (int)sizeof sfz - 1, TQ_TIMELINE_ERR_NOT_FOUND},
        {"wrong type", id, "kit", "audio", sfz, (int)sizeof sfz - 1, TQ_TIMELINE_ERR_VALUE_TYPE},
        {"negative length", id, "kit", "sfz", sfz, -1, TQ_TIMELINE_ERR_INVALID_VALUE},
        {"NULL data with a length", id, "kit", "sfz", nullptr, 4, TQ_TIMELINE_ERR_INVALID_VALUE},
        {"an instrument", id, "kit", "sfz", sfz, (int)sizeof sfz - 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tembric_set_asset_data(e.get(), c.id, c.asset, c.type, c.data, c.length), c.result) << c.what;
    const tq_timeline_track *t = tembric_find_track_(e.get(), id);
    EXPECT_EQ(t->assets.assets[0].length, sizeof sfz - 1);
    EXPECT_EQ(t->assets.assets[1].has_data, 0);
}

// An asset id the track does not have is named in one ERROR line with the ids it has, as a
// wrong type name is.
TEST(TrackAssets, AnUnknownIdIsLoggedWithTheTracksIds)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    const int id = tembric_add_track_from_string(
        e.get(),
        "{\"media\": [{\"id\": \"kit\", \"type\": \"sfz\", \"data\": {\"uri\": \"kit.sfz\"}},"
        " {\"id\": \"loop\", \"type\": \"audio\", \"data\": {\"uri\": \"loop.wav\"}}]}");
    ASSERT_GE(id, 0);
    test_support::log_capture logs;
    EXPECT_EQ(tembric_set_asset_data(e.get(), id, "drums", "sfz", "x", 1), TQ_TIMELINE_ERR_NOT_FOUND);
    ASSERT_EQ(logs.lines().size(), 1u);
    const auto &line = logs.lines()[0];
    EXPECT_EQ(line.level, "ERROR");
    for (const char *word : {"\"drums\"", "\"kit\"", "\"loop\""})
        EXPECT_NE(line.message.find(word), std::string::npos) << line.message;
}

TEST(TrackMetadata, FromStringWithoutLoading)
{
    EXPECT_GT(tembric_get_metadata_from_string(kDoc, nullptr, 0), 10);
    char buf[8] = "zzzzzzz";
    const int len = tembric_get_metadata_from_string(kDoc, buf, 0);
    EXPECT_EQ(std::string(buf), "zzzzzzz");
    char all[512];
    EXPECT_EQ(tembric_get_metadata_from_string(kDoc, all, sizeof all), len);
    EXPECT_EQ(all[0], '{');
    EXPECT_EQ((int)strlen(all), len);
    EXPECT_EQ(tembric_get_metadata_from_string(nullptr, all, sizeof all), TQ_TIMELINE_ERR_INVALID_VALUE);
    EXPECT_EQ(tembric_get_metadata_from_string(kDoc, nullptr, 4), TQ_TIMELINE_ERR_INVALID_VALUE);
}

// Controls: a control whose script is missing gets no record and the others keep their
// order; the control-name table and the document positions map to the records; each
// control's on_ready runs with its index, name and initial values.
const char kControls[] =
    "{\"sequences\": [{\"id\": \"s\", \"type\": \"midi_note\", \"duration\": 1},"
    " {\"id\": \"s2\", \"type\": \"midi_note\", \"duration\": 1}],"
    " \"scripts\": {\"ctl\": {\"type\": \"lua_str\", \"data\":"
    " \"return { on_ready = function(i, name, v) assert(false, 'ready ' .. i .. ' ' .. name .. ' ' .. v) end }\"},"
    " \"sink\": {\"type\": \"lua_str\", \"data\": \"return {}\"}},"
    " \"controls\": [{\"name\": \"a\", \"script\": \"ctl\", \"value\": [0.25]},"
    " {\"name\": \"b\", \"script\": \"absent\", \"value\": [0.5]},"
    " {\"name\": \"c\", \"script\": \"ctl\", \"value\": [0.75], \"type\": \"toggle\"}],"
    " \"performers\": [{\"id\": \"p\", \"name\": \"p\", \"script\": \"sink\", \"sequences\": [\"s\"],"
    " \"b\": {\"n\": {\"type\": \"note\"}, \"s\": {\"type\": \"script\"}},"
    " \"graph\": [{\"value\": [\"b\", \"n\"]}, {\"value\": [\"b\", \"s\"]}]},"
    " {\"id\": \"q\", \"name\": \"q\", \"sequences\": [\"s2\"]},"
    " {\"id\": \"r\", \"name\": \"r\", \"script\": \"sink\", \"sequences\": [\"s2\"],"
    " \"b\": {\"s\": {\"type\": \"script\"}}, \"graph\": [{\"value\": [\"b\", \"s\"]}]}]}";

TEST(TrackControls, RecordsFollowLoadableScripts)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    test_support::log_capture logs;
    const int id = tembric_add_track_from_string(e.get(), kControls);
    ASSERT_GE(id, 0);
    const tq_timeline_track *t = tembric_find_track_(e.get(), id);
    ASSERT_EQ(tq_timeline_array_get_length(&t->controls), 2);
    EXPECT_EQ(tq_timeline_strtable_get(&t->control_names, "c", 1), 1);
    EXPECT_EQ(tq_timeline_strtable_get(&t->control_names, "b", 1), TQ_TIMELINE_ERR_NOT_FOUND);
    ASSERT_EQ(t->num_control_positions, 3);
    EXPECT_EQ(t->control_positions[0], 0);
    EXPECT_EQ(t->control_positions[1], -1);
    EXPECT_EQ(t->control_positions[2], 1);
    const auto *a = static_cast<const tembric_control *>(tq_timeline_array_get_ptr(&t->controls, 0));
    EXPECT_EQ(a->dirty, 0); // parameter controls are dirty only when they may be reset
    EXPECT_TRUE(logs.contains("Could not find script \"absent\" for control \"b\""));
    EXPECT_TRUE(logs.contains("ready 0 a 0.25"));
    EXPECT_TRUE(logs.contains("ready 1 c 0.75"));
}

// An update maps every sink to the performer that made it: with a performer of two
// sink-making blocks before one with none, the script sinks keep their own performers.
TEST(TrackUpdate, ScriptSinksFollowTheirOwnPerformers)
{
    engine_ptr e(tembric_new());
    ASSERT_NE(e, nullptr);
    const int id = tembric_add_track_from_string(e.get(), kControls);
    ASSERT_GE(id, 0);
    std::string renamed = kControls;
    // Performer r (index 2) now names a different script; p (index 0) keeps "sink".
    const std::string from = "{\"id\": \"r\", \"name\": \"r\", \"script\": \"sink\"";
    renamed.replace(renamed.find(from), from.size(), "{\"id\": \"r\", \"name\": \"r\", \"script\": \"other\"");
    const std::string sink = "\"sink\": {";
    renamed.replace(renamed.find(sink), sink.size(),
                    "\"other\": {\"type\": \"lua_str\", \"data\": \"return {}\"}, \"sink\": {");
    ASSERT_EQ(tembric_track_update(e.get(), id, renamed.c_str()), 0);
    const tq_timeline_track *t = tembric_find_track_(e.get(), id);
    ASSERT_EQ(tq_timeline_context_get_num_sinks(t->context), 3);
    const auto *s1 = reinterpret_cast<const tq_timeline_script_sink *>(tq_timeline_context_get_sink(t->context, 1));
    const auto *s2 = reinterpret_cast<const tq_timeline_script_sink *>(tq_timeline_context_get_sink(t->context, 2));
    EXPECT_STREQ(s1->script_name, "sink");
    EXPECT_STREQ(s2->script_name, "other");
    EXPECT_EQ(tembric_track_update(e.get(), id + 1, renamed.c_str()), TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_LT(tembric_track_update(e.get(), id, "{oops"), 0);
}

} // namespace
