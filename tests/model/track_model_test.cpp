// Track model records: set-up, queries, name tables and deep copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/status.h"
#include "foundation/table.h"
#include "track_util.h"

using namespace track_test;

namespace {

TEST(TrackModel, TrackDuration)
{
    // One document and the track duration it must yield.
    struct duration_case {
        const char *doc;
        int64_t expected;
    };
    // An empty document and sequences ending at or before one all give a duration of 1 here; the
    // pre-roll document gives 13000000.
    const duration_case cases[] = {
        {"empty.json", 1},
        {"tempi_with_pre_roll.json", 13000000},
        {"sequence_ending_before_zero.json", 1},
        {"sequence_ending_at_one.json", 1},
        {"three_sequences.json", 12},
    };
    for (const duration_case &c : cases) {
        // A fresh holder per case, so no document carries over into the next.
        model_holder h;
        ASSERT_EQ(h.read_document(c.doc), 0) << c.doc;
        EXPECT_EQ(tq_timeline_track_model_get_track_duration(&h.m), c.expected) << c.doc;
    }
}

TEST(TrackModel, NameTables)
{
    // Index 0 names the unknown type; an out-of-range index, even the largest uint32_t, gives an
    // empty string rather than null, since EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(tq_timeline_media_type_get_name(0), "unknown");
    EXPECT_STREQ(tq_timeline_media_type_get_name(2), "audio");
    EXPECT_STREQ(tq_timeline_media_type_get_name((uint32_t)-1), "");
    // 7 is the last control type with a name and 8 the first without; for levels the bound lies
    // between 2 and 3.
    EXPECT_STREQ(tq_timeline_track_control_type_get_name(7), "playable");
    EXPECT_STREQ(tq_timeline_track_control_type_get_name(8), "");
    EXPECT_STREQ(tq_timeline_track_control_level_get_name(2), "custom");
    EXPECT_STREQ(tq_timeline_track_control_level_get_name(3), "");
}

TEST(TrackModel, FindSequenceComparesAtMost36Bytes)
{
    // The second sequence's id in the document holds 40 characters; the third repeats the
    // first's. The index answers exactly as the search does.
    const std::string id40(40, 'q');
    // Each expectation runs once on the plain search and once after the index is built, so both
    // paths must agree.
    for (const bool indexed : {false, true}) {
        model_holder h;
        ASSERT_EQ(h.read_document("sequence_ids.json"), 0);
        if (indexed) {
            ASSERT_EQ(tq_timeline_track_model_index_sequences(&h.m), 0);
        }
        // The third sequence repeats the first's id, yet the first match, index 0, is returned.
        EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, "a"), 0) << indexed;
        EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, id40.c_str()), 1) << indexed;
        // A 42-character query shares its first 36 bytes with the stored 40-character id and so
        // still finds sequence 1.
        EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, (id40 + "zz").c_str()), 1) << indexed;
        EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, "b"), TQ_TIMELINE_ERR_NOT_FOUND) << indexed;
        // An empty or null id is reported as not found rather than matching anything.
        EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, ""), TQ_TIMELINE_ERR_NOT_FOUND) << indexed;
        EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, nullptr), TQ_TIMELINE_ERR_NOT_FOUND) << indexed;
    }
}

TEST(TrackModel, ASequenceAddedAfterTheIndexIsStillFound)
{
    model_holder h;
    ASSERT_EQ(h.read_document("sequence_ids.json"), 0);
    ASSERT_EQ(tq_timeline_track_model_index_sequences(&h.m), 0);
    tq_timeline_track_sequence seq;
    // Built by hand and appended with a raw copy after the index exists; the three sequences
    // already read put it at index 3.
    ASSERT_EQ(tq_timeline_track_sequence_init_(&seq), 0);
    strcpy(seq.id, "late");
    ASSERT_EQ(tq_timeline_array_append(&h.m.sequences, TQ_TIMELINE_ARRAY_FLAG_RAW_COPY, 1, &seq), 1);
    // Found although the index was built before it, and the earlier entries are still found the
    // same way.
    EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, "late"), 3);
    EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, "a"), 0);
    // Rebuilding the index does not move the late sequence.
    ASSERT_EQ(tq_timeline_track_model_index_sequences(&h.m), 0);
    EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, "late"), 3);
}

TEST(TrackModel, TransportEntryCopyClampsItsValue)
{
    tq_timeline_track_object src;
    // Zeroed so every byte of the source, including unused tuning slots, has a known value.
    memset(&src, 0, sizeof(src));
    src.type = TQ_TIMELINE_TRACK_OBJECT_TYPE_TUNING;
    src.offset = 3;
    src.duration = 4;
    src.tuning.length = 100;
    src.tuning.octave_ratio = 0;
    src.tuning.semitones[63] = 7.5;
    tq_timeline_track_object dst;
    // Filled with 0xab so that a field passes only if the copy wrote it.
    memset(&dst, 0xab, sizeof(dst));
    ASSERT_EQ(tq_timeline_track_object_copy_(&dst, &src, nullptr), 0);
    EXPECT_EQ(dst.offset, 3);
    EXPECT_EQ(dst.duration, 4);
    // Length 100 is clamped to 64 slots, a zero octave ratio becomes 1.0, and slot 63, the last
    // one, is still copied.
    EXPECT_EQ(dst.tuning.length, 64);
    EXPECT_EQ(dst.tuning.octave_ratio, 1.0);
    EXPECT_EQ(dst.tuning.semitones[63], 7.5);

    // Types without a value keep none.
    for (uint32_t type : {0u, 8u}) {
        // Types 0 and 8 carry no value: the copy writes a value of 0 over the 0xab filling while
        // keeping the type.
        src.type = type;
        memset(&dst, 0xab, sizeof(dst));
        ASSERT_EQ(tq_timeline_track_object_copy_(&dst, &src, nullptr), 0);
        EXPECT_EQ(dst.type, type);
        EXPECT_EQ(dst.value, 0);
    }
}

// Once a track is built, the note sequences give up their items and the channels their
// plugin lists; the sequences and channels stay whole otherwise, and the file items stay for
// the asset deliveries that look them up.
TEST(TrackModel, DroppingWhatATrackBuiltKeepsTheRest)
{
    model_holder h;
    ASSERT_EQ(h.read_document("sequences.json"), 0);
    // Three sequences are read; index 0 holds notes and index 1 holds file items.
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.sequences), 3);
    // Taken before the drop, to show that the duration does not change when the items go.
    const int64_t duration = tq_timeline_track_model_get_track_duration(&h.m);
    tq_timeline_track_model_drop_built(&h.m);
    // A null model is accepted and has no visible effect.
    tq_timeline_track_model_drop_built(nullptr);
    const auto &notes = at<tq_timeline_track_sequence>(h.m.sequences, 0);
    const auto &files = at<tq_timeline_track_sequence>(h.m.sequences, 1);
    EXPECT_STREQ(notes.id, "s1");
    // The note items are gone, but the sequence keeps its id and duration, and the lookup by id
    // still works.
    EXPECT_EQ(tq_timeline_array_get_length(&notes.items), 0);
    EXPECT_EQ(notes.duration, 8000000);
    ASSERT_EQ(tq_timeline_array_get_length(&files.items), 2);
    EXPECT_STREQ(at<tq_timeline_track_sequence_item>(files.items, 0).id, "m1");
    EXPECT_EQ(tq_timeline_track_model_find_sequence(&h.m, "s1"), 0);
    EXPECT_EQ(tq_timeline_track_model_get_track_duration(&h.m), duration);

    model_holder g;
    ASSERT_EQ(g.read_document("audio_channels.json"), 0);
    // Counted before the drop; ASSERT_GT makes sure the later equality is checked against a
    // non-empty list.
    const int sends = tq_timeline_array_get_length(&at<tq_timeline_track_audio_channel>(g.m.channels, 0).sends);
    ASSERT_GT(sends, 0);
    tq_timeline_track_model_drop_built(&g.m);
    ASSERT_EQ(tq_timeline_array_get_length(&g.m.channels), 2);
    ASSERT_EQ(tq_timeline_array_get_length(&g.m.aux_channels), 1);
    const auto &c0 = at<tq_timeline_track_audio_channel>(g.m.channels, 0);
    EXPECT_STREQ(c0.id, "c0");
    // Plugins are emptied on both ordinary and aux channels, while sends and the channel counts
    // stay.
    EXPECT_EQ(tq_timeline_array_get_length(&c0.plugins), 0);
    EXPECT_EQ(tq_timeline_array_get_length(&c0.sends), sends);
    EXPECT_EQ(tq_timeline_array_get_length(&at<tq_timeline_track_audio_channel>(g.m.aux_channels, 0).plugins), 0);
}

TEST(TrackModel, FreshModelReleases)
{
    tq_timeline_track_model m;
    // Init alone, without a read, already sets element and value sizes and leaves no JSON tree.
    ASSERT_EQ(tq_timeline_track_model_init(&m), 0);
    EXPECT_EQ(tq_timeline_array_get_length(&m.tempi), 0);
    EXPECT_EQ(m.tempi.element_size, sizeof(tq_timeline_track_object));
    EXPECT_EQ(m.states.element_size, sizeof(tq_timeline_track_state));
    EXPECT_EQ(m.scripts.value_size, sizeof(tq_timeline_track_script));
    EXPECT_EQ(m.json, nullptr);
    tq_timeline_track_model_deinit(&m);
}

// Every list of the model, copied element by element through its own operations.
struct model_copy {
    // Each array and the script table are filled by init_copy and released by the test itself at
    // the end.
    tq_timeline_array sequences, performers, controls, media, markers, channels, instrumentation, states, snapshots;
    tq_timeline_table scripts;
};

TEST(TrackModel, DeepCopiesOutliveTheirSource)
{
    model_copy c;
    {
        model_holder h;
        ASSERT_EQ(h.read_document("full.json"), 0);
        // Copies from element 0, up to 100 elements, with flags 0; each array's element operations
        // make the copy deep.
        ASSERT_EQ(tq_timeline_array_init_copy(&c.sequences, 0, &h.m.sequences, 0, 100), 0);
        ASSERT_EQ(tq_timeline_array_init_copy(&c.performers, 0, &h.m.performers, 0, 100), 0);
        ASSERT_EQ(tq_timeline_array_init_copy(&c.controls, 0, &h.m.controls, 0, 100), 0);
        ASSERT_EQ(tq_timeline_array_init_copy(&c.media, 0, &h.m.media, 0, 100), 0);
        ASSERT_EQ(tq_timeline_array_init_copy(&c.markers, 0, &h.m.markers, 0, 100), 0);
        ASSERT_EQ(tq_timeline_array_init_copy(&c.channels, 0, &h.m.channels, 0, 100), 0);
        ASSERT_EQ(tq_timeline_array_init_copy(&c.instrumentation, 0, &h.m.instrumentation, 0, 100), 0);
        ASSERT_EQ(tq_timeline_array_init_copy(&c.states, 0, &h.m.states, 0, 100), 0);
        ASSERT_EQ(tq_timeline_array_init_copy(&c.snapshots, 0, &h.m.snapshots, 0, 100), 0);
        // The table copy is expected to return 1, not the 0 that the array copies return.
        ASSERT_EQ(tq_timeline_table_init_copy(&c.scripts, 0, &h.m.scripts), 1);
        const auto &src_state = at<tq_timeline_track_state>(h.m.states, 0);
        const auto &dst_state = at<tq_timeline_track_state>(c.states, 0);
        // Different pointers show that the nested lists inside a state were allocated anew rather
        // than shared.
        EXPECT_NE(dst_state.instrumentation, src_state.instrumentation);
        EXPECT_NE(dst_state.instrumentation[0].channels, src_state.instrumentation[0].channels);
        EXPECT_NE(dst_state.controls[0].values, src_state.controls[0].values);
    }
    // The source is gone; every copy still reads its own memory.
    const auto &seq = at<tq_timeline_track_sequence>(c.sequences, 0);
    EXPECT_EQ(tq_timeline_array_get_length(&seq.roots), 1);
    EXPECT_EQ(at<tq_timeline_track_object>(seq.scales, 0).scale.length, 2);
    EXPECT_STREQ(at<tq_timeline_track_sequence_item>(at<tq_timeline_track_sequence>(c.sequences, 1).items, 0).id, "m");
    const auto &p = at<tq_timeline_track_performer>(c.performers, 0);
    EXPECT_STREQ(text_at(p.sequences, 0), "s");
    EXPECT_STREQ(text_at(p.overrides, 0), "o");
    EXPECT_STREQ(text_at(p.media, 0), "m");
    const auto &blk = at<tq_timeline_track_performer_block>(p.graph, 0);
    EXPECT_STREQ(at<tq_timeline_track_performer_block_param>(blk.params, 0).interpolation, "LINEAR");
    const auto &ctl = at<tq_timeline_track_control>(c.controls, 0);
    EXPECT_STREQ(ctl.description, "d");
    EXPECT_EQ(at<double>(ctl.values, 0), 0.5);
    EXPECT_STREQ(at<tq_timeline_track_media_item>(c.media, 0).uri, "u");
    EXPECT_STREQ(at<tq_timeline_track_media_item>(c.media, 1).uri, "v");
    EXPECT_STREQ(at<tq_timeline_track_marker>(c.markers, 0).function, "f");
    const auto &ch = at<tq_timeline_track_audio_channel>(c.channels, 0);
    EXPECT_STREQ(ch.name, "n");
    EXPECT_STREQ(text_at(ch.performers, 0), "p");
    double g = 0;
    // Flag 0 and the largest key length read the double stored under g in the copied plugin
    // config.
    EXPECT_EQ(tq_timeline_table_get(&at<tq_timeline_track_audio_channel_plugin>(ch.plugins, 0).config, 0, "g",
                                    TQ_TIMELINE_TABLE_KEY_LEN_MAX, &g),
              1);
    EXPECT_EQ(g, 2.0);
    EXPECT_STREQ(at<tq_timeline_track_audio_channel_send>(ch.sends, 0).aux, "r");
    EXPECT_EQ(at<tq_timeline_track_instrumentation>(c.instrumentation, 0).channels[0], 0);
    const auto &st = at<tq_timeline_track_state>(c.states, 0);
    EXPECT_STREQ(st.name, "n");
    EXPECT_EQ(st.controls[0].values[1], 0.2);
    EXPECT_EQ(st.num_audio, 1);
    EXPECT_EQ(st.instrumentation[0].channels[0], 0);
    const auto &sn = at<tq_timeline_track_snapshot>(c.snapshots, 0);
    EXPECT_EQ(sn.num_states, 1);
    EXPECT_EQ(sn.states[0], 0);
    tq_timeline_track_script script{};
    // The raw-copy flag copies the script record out; its data is then compared by size, not as a
    // terminated string.
    ASSERT_EQ(
        tq_timeline_table_get(&c.scripts, TQ_TIMELINE_TABLE_FLAG_RAW_COPY, "s", TQ_TIMELINE_TABLE_KEY_LEN_MAX, &script),
        1);
    EXPECT_EQ(std::string(script.data, (size_t)script.size), "return 1");

    // The copies are owned here and must be released one by one; the table takes its own deinit.
    for (tq_timeline_array *arr : {&c.sequences, &c.performers, &c.controls, &c.media, &c.markers, &c.channels,
                                   &c.instrumentation, &c.states, &c.snapshots})
        tq_timeline_array_deinit(arr, 0);
    tq_timeline_table_deinit(&c.scripts, 0);
}

} // namespace
