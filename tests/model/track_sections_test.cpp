// The document reader's sections: performers, controls, media, markers, scripts, audio
// channels, instrumentation, states and snapshots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/status.h"
#include "foundation/table.h"
#include "track_util.h"

using namespace track_test;

namespace {

// Function name given to log.has for warnings raised by the model's own parse step (media,
// markers, states), as opposed to section parsers such as tq_timeline_parse_performers_.
const char *const PARSE = "tq_timeline_track_model_parse_";

// Returns block i of a performer's graph through at, so an index past the end records a test
// failure and yields a zeroed static block instead of reading out of bounds.
const tq_timeline_track_performer_block &block_of(const tq_timeline_track_performer &p, int i)
{
    return at<tq_timeline_track_performer_block>(p.graph, i);
}

// The fixture's performer of type "drum" is dropped with exactly one warning, which is why three
// performers remain and their indices run 0 to 2.
TEST(TrackSections, PerformerTypesAndFields)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read_document("performers.json"), 0);
    EXPECT_TRUE(log.has("WARNING", "tq_timeline_parse_performers_", "Unknown performer type: drum"));
    EXPECT_EQ(log.count("Unknown performer type: drum"), 1);
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.performers), 3);
    const auto &p1 = at<tq_timeline_track_performer>(h.m.performers, 0);
    EXPECT_STREQ(p1.name, "Lead");
    EXPECT_EQ(p1.type, TQ_TIMELINE_PERFORMER_TYPE_SEQUENCE);
    EXPECT_STREQ(p1.script, "s");
    EXPECT_EQ(p1.percussion, 1);
    // Sequence entries keep their positions: entries that are not text are stored as null rather
    // than removed, so "b" stays at index 3 of 4.
    ASSERT_EQ(tq_timeline_array_get_length(&p1.sequences), 4);
    EXPECT_STREQ(text_at(p1.sequences, 0), "a");
    EXPECT_EQ(text_at(p1.sequences, 1), nullptr);
    EXPECT_EQ(text_at(p1.sequences, 2), nullptr);
    EXPECT_STREQ(text_at(p1.sequences, 3), "b");
    EXPECT_EQ(tq_timeline_array_get_length(&p1.overrides), 1);
    EXPECT_EQ(tq_timeline_array_get_length(&p1.media), 0);
    EXPECT_STREQ(at<tq_timeline_track_performer>(h.m.performers, 1).id, "p2");
    EXPECT_EQ(at<tq_timeline_track_performer>(h.m.performers, 1).type, TQ_TIMELINE_PERFORMER_TYPE_STINGER);
    EXPECT_EQ(at<tq_timeline_track_performer>(h.m.performers, 2).type, TQ_TIMELINE_PERFORMER_TYPE_INSTRUMENT);
    EXPECT_EQ(at<tq_timeline_track_performer>(h.m.performers, 2).percussion, 0);
}

TEST(TrackSections, GraphBlocksAndParameterAttachment)
{
    model_holder h;
    ASSERT_EQ(h.read_document("performer_graph.json"), 0);
    const auto &p = at<tq_timeline_track_performer>(h.m.performers, 0);
    // Four graph entries, of which entries 0 and 3 both reference the same "main" block, checked
    // together further down.
    ASSERT_EQ(tq_timeline_array_get_length(&p.graph), 4);

    const auto &main = block_of(p, 0);
    EXPECT_EQ(main.type, TQ_TIMELINE_BLOCK_TYPE_TQ_CORE);
    EXPECT_STREQ(main.section, "blocks");
    EXPECT_STREQ(main.key, "main");
    // num_mappings counts rows of instrument_cursor_mappings, each row a pair; all three rows are
    // checked, including a middle row that reads {0, 0}.
    EXPECT_EQ(main.num_cursors, 2);
    EXPECT_EQ(main.num_instruments, 3);
    EXPECT_EQ(main.num_mappings, 3);
    EXPECT_EQ(main.instrument_cursor_mappings[0][0], 1);
    EXPECT_EQ(main.instrument_cursor_mappings[0][1], 2);
    EXPECT_EQ(main.instrument_cursor_mappings[1][0], 0);
    EXPECT_EQ(main.instrument_cursor_mappings[1][1], 0);
    EXPECT_EQ(main.instrument_cursor_mappings[2][0], 4);
    EXPECT_EQ(main.instrument_cursor_mappings[2][1], 5);
    EXPECT_EQ(main.percussion, 1);

    // A plain audio block has an empty section string, not null, and no parameter attaches to it.
    const auto &out = block_of(p, 1);
    EXPECT_EQ(out.type, TQ_TIMELINE_BLOCK_TYPE_AUDIO);
    EXPECT_STREQ(out.section, "");
    EXPECT_EQ(tq_timeline_array_get_length(&out.params), 0);

    // All 128 mappings of the large block are kept; the last row, index 127, holds 127 and 128, so
    // nothing is cut before that count.
    const auto &big = block_of(p, 2);
    EXPECT_EQ(big.num_mappings, 128);
    EXPECT_EQ(big.instrument_cursor_mappings[127][0], 127);
    EXPECT_EQ(big.instrument_cursor_mappings[127][1], 128);

    // main is referenced twice: both blocks take the parameter.
    for (int b : {0, 3}) {
        const auto &blk = block_of(p, b);
        ASSERT_EQ(tq_timeline_array_get_length(&blk.params), 1) << b;
        const auto &param = at<tq_timeline_track_performer_block_param>(blk.params, 0);
        EXPECT_STREQ(param.name, "cutoff");
        EXPECT_STREQ(param.interpolation, "SINE_IN");
        EXPECT_EQ(param.min, 0.5);
        EXPECT_EQ(param.max, 2.0);
        // "enabled" was read from the document as 0 here; compare the gain parameter below, where
        // a non-number gives 1.
        EXPECT_EQ(param.enabled, 0);
    }
    // Two sources naming big add the parameter twice; a non-number "enabled" counts as 1.
    ASSERT_EQ(tq_timeline_array_get_length(&big.params), 2);
    EXPECT_STREQ(at<tq_timeline_track_performer_block_param>(big.params, 1).name, "gain");
    EXPECT_EQ(at<tq_timeline_track_performer_block_param>(big.params, 1).enabled, 1);
    // An absent interpolation stays null rather than becoming an empty string.
    EXPECT_EQ(at<tq_timeline_track_performer_block_param>(big.params, 1).interpolation, nullptr);
}

TEST(TrackSections, GraphReferencesUseTheFirstMemberOfAName)
{
    // The first "b" has no "k", so that reference resolves to nothing even though a later
    // "b" has one; within the first "b" the first "x" (a note block) is the one taken.
    model_holder h;
    ASSERT_EQ(h.read_document("performer_duplicate_sections.json"), 0);
    const auto &p = at<tq_timeline_track_performer>(h.m.performers, 0);
    // The unresolved reference adds no block, so the graph holds only the block found under the
    // first "b"'s first "x".
    ASSERT_EQ(tq_timeline_array_get_length(&p.graph), 1);
    EXPECT_EQ(block_of(p, 0).type, TQ_TIMELINE_BLOCK_TYPE_NOTE);
}

TEST(TrackSections, ParameterCopiesStayWithinTheirBound)
{
    // 2000 references to one block and a parameter with 2000 sources naming it ask for four
    // million copies (over half a gigabyte); the copies stop at the bound, in graph order.
    const int refs = 2000, sources = 2000;
    // A 100-character name makes each copy cost sizeof(param) plus 101 bytes for the name and its
    // terminator, the same cost the checks below divide the bound by.
    const std::string name(100, 'n');
    // Performer p defines one block, "k" in section "b", and every graph entry and every parameter
    // source refers to it.
    std::string doc = R"({"performers": [{"id": "p", "b": {"k": {"type": "tq_core"}}, "graph": [)";
    for (int i = 0; i < refs; i++)
        doc.append(i ? "," : "").append(R"({"value": ["b", "k"]})");
    doc += R"(], "parameters": [{"name": ")" + name + R"(", "sources": [)";
    for (int i = 0; i < sources; i++)
        doc.append(i ? "," : "").append(R"({"type": "ref", "value": ["b", "k"]})");
    // A second performer "q" follows the oversized one, so the length check below shows reading
    // goes on past the bound.
    doc += "]}]}, {\"id\": \"q\"}]}";

    log_capture log;
    model_holder h;
    // The read still returns 0: hitting the bound skips attachments with one warning instead of
    // failing the document.
    ASSERT_EQ(h.read(doc), 0);
    const std::string warning = "Parameter copies would pass " +
                                std::to_string(TQ_TIMELINE_TRACK_PARAM_COPY_BYTES_MAX) +
                                " bytes; further parameter attachments are skipped";
    EXPECT_TRUE(log.has("WARNING", "tq_timeline_parse_performers_", warning));
    EXPECT_EQ(log.count(warning), 1);

    ASSERT_EQ(tq_timeline_array_get_length(&h.m.performers), 2);
    const auto &p = at<tq_timeline_track_performer>(h.m.performers, 0);
    ASSERT_EQ(tq_timeline_array_get_length(&p.graph), refs);
    const int64_t cost = (int64_t)sizeof(tq_timeline_track_performer_block_param) + (int64_t)name.size() + 1;
    // Copies that fit: the integer quotient of the byte bound by the cost of one copy.
    const int64_t copies = TQ_TIMELINE_TRACK_PARAM_COPY_BYTES_MAX / cost;
    int64_t total = 0;
    // Copies go out round-robin in graph order, one per block per source, and stop mid-pass; for
    // example 4500 copies over 2000 blocks would give blocks 0 to 499 three each and the rest two.
    for (int b = 0; b < refs; b++) {
        const int n = tq_timeline_array_get_length(&block_of(p, b).params);
        ASSERT_EQ(n, copies / refs + (b < copies % refs ? 1 : 0)) << "block " << b;
        total += n;
    }
    EXPECT_EQ(total, copies);
    // The last block has a copy only if the bound allows at least one full pass over all 2000
    // blocks, which this check relies on.
    EXPECT_STREQ(at<tq_timeline_track_performer_block_param>(block_of(p, refs - 1).params, 0).name, name.c_str());
}

TEST(TrackSections, Controls)
{
    model_holder h;
    ASSERT_EQ(h.read_document("controls.json"), 0);
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.controls), 4);
    const auto &c0 = at<tq_timeline_track_control>(h.m.controls, 0);
    EXPECT_STREQ(c0.name, "intensity");
    EXPECT_STREQ(c0.description, "How much");
    EXPECT_STREQ(c0.id, "c1");
    EXPECT_STREQ(c0.script, "ctl");
    // Four values are kept even though the fourth is not a number.
    ASSERT_EQ(tq_timeline_array_get_length(&c0.values), 4);
    EXPECT_EQ(at<double>(c0.values, 0), 0.5);
    EXPECT_EQ(at<double>(c0.values, 1), 1.0);
    EXPECT_EQ(at<double>(c0.values, 2), 0.0);
    EXPECT_EQ(at<double>(c0.values, 3), 0.0); // no number: read as 0
    EXPECT_EQ(c0.lag, 0.25);
    EXPECT_EQ(c0.curve, 1);
    EXPECT_EQ(c0.reset, 1);
    EXPECT_EQ(c0.type, TQ_TIMELINE_TRACK_CONTROL_TYPE_TOGGLE);
    EXPECT_EQ(c0.level, TQ_TIMELINE_TRACK_CONTROL_LEVEL_SYSTEM);

    const auto &c1 = at<tq_timeline_track_control>(h.m.controls, 1);
    // A control without values gets an empty array, and curve 14 is kept as given.
    EXPECT_EQ(tq_timeline_array_get_length(&c1.values), 0);
    EXPECT_EQ(c1.curve, 14);
    EXPECT_EQ(c1.level, TQ_TIMELINE_TRACK_CONTROL_LEVEL_DEFAULT);
    EXPECT_EQ(c1.type, TQ_TIMELINE_TRACK_CONTROL_TYPE_PLAYABLE);

    const auto &c2 = at<tq_timeline_track_control>(h.m.controls, 2);
    // Missing name and description stay null rather than empty.
    EXPECT_EQ(c2.name, nullptr);
    EXPECT_EQ(c2.description, nullptr);
    ASSERT_EQ(tq_timeline_array_get_length(&c2.values), 1);
    EXPECT_EQ(at<double>(c2.values, 0), 1.0);
    EXPECT_EQ(c2.curve, -1);
    EXPECT_EQ(c2.level, TQ_TIMELINE_TRACK_CONTROL_LEVEL_CUSTOM);
    EXPECT_EQ(c2.type, TQ_TIMELINE_TRACK_CONTROL_TYPE_PARAMETER);

    const auto &c3 = at<tq_timeline_track_control>(h.m.controls, 3);
    // The fourth control keeps all eight of its values.
    EXPECT_EQ(tq_timeline_array_get_length(&c3.values), 8);
    EXPECT_EQ(c3.curve, -1);
}

// The media list stops at an entry whose id is not text: the warning "Could not parse media: Not
// found" is logged and only the items before it remain.
TEST(TrackSections, MediaAndMarkersEndAtANonTextId)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read_document("media_and_markers.json"), 0);
    EXPECT_TRUE(log.has("WARNING", PARSE, "Could not parse media: Not found"));
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.media), 3);
    const auto &kit = at<tq_timeline_track_media_item>(h.m.media, 0);
    EXPECT_EQ(kit.type, TQ_TIMELINE_MEDIA_TYPE_SFZ);
    EXPECT_STREQ(kit.uri, "kit.sfz");
    EXPECT_EQ(kit.volume, -3.3);
    EXPECT_EQ(kit.reverb, 0.4);
    const auto &loop = at<tq_timeline_track_media_item>(h.m.media, 1);
    EXPECT_EQ(loop.type, TQ_TIMELINE_MEDIA_TYPE_AUDIO);
    // The loop's volume compares equal to -1.1 rounded to float and widened back, while the kit's
    // volume compares exactly as the double -3.3.
    EXPECT_EQ(loop.volume, (double)-1.1f);
    EXPECT_EQ(loop.reverb, 0.0);
    const auto &other = at<tq_timeline_track_media_item>(h.m.media, 2);
    EXPECT_EQ(other.type, TQ_TIMELINE_MEDIA_TYPE_UNKNOWN);
    EXPECT_EQ(other.uri, nullptr);

    ASSERT_EQ(tq_timeline_array_get_length(&h.m.markers), 3);
    const auto &m1 = at<tq_timeline_track_marker>(h.m.markers, 0);
    EXPECT_STREQ(m1.name, "part: A");
    EXPECT_EQ(m1.type, TQ_TIMELINE_MARKER_TYPE_JUMP);
    EXPECT_EQ(m1.offset, 100);
    EXPECT_EQ(m1.duration, 5);
    EXPECT_EQ(m1.jump_offset, 40);
    // A marker with no script field reads as an empty string, while the second marker's missing
    // name stays null.
    EXPECT_STREQ(m1.script, "");
    const auto &m2 = at<tq_timeline_track_marker>(h.m.markers, 1);
    EXPECT_EQ(m2.name, nullptr);
    EXPECT_STREQ(m2.script, "scr");
    EXPECT_STREQ(m2.function, "on_marker_with_a_rather_long_fu");
    EXPECT_EQ(at<tq_timeline_track_marker>(h.m.markers, 2).type, TQ_TIMELINE_MARKER_TYPE_UNKNOWN);
}

// An empty media list is not an error and logs nothing; the bad marker list logs once and leaves
// no markers.
TEST(TrackSections, EmptyMediaAndMarkerListsLogNothing)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read_document("empty_media_bad_marker.json"), 0);
    EXPECT_EQ(log.count("Could not parse media: Not found"), 0);
    EXPECT_EQ(log.count("Could not parse markers: Not found"), 1);
    EXPECT_EQ(tq_timeline_array_get_length(&h.m.markers), 0);
}

// Looks up a script by name in the model's scripts table and returns its bytes, or "<missing>"
// when the lookup does not return 1; type is written only if a pointer is given.
std::string script_text(const tq_timeline_track_model &m, const char *name, int *type = nullptr)
{
    tq_timeline_track_script s{};
    // Raw copy: look at the stored bytes without taking a copy of them.
    if (tq_timeline_table_get(&m.scripts, TQ_TIMELINE_TABLE_FLAG_RAW_COPY, name, TQ_TIMELINE_TABLE_KEY_LEN_MAX, &s) !=
        1)
        return "<missing>";
    if (type)
        *type = s.type;
    // The length is taken from s.size, so the stored bytes are not read up to a terminator.
    return std::string(s.data, (size_t)s.size);
}

TEST(TrackSections, ScriptsOfTheThreeKinds)
{
    char path[] = "/tmp/track_script_testXXXXXX";
    // mkstemp replaces the XXXXXX in place, so path then holds the created file's name, used for
    // the placeholder and for remove.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fputs("return 'file'", f);
    fclose(f);

    // The fixture names the script file by a placeholder.
    std::string doc = document("scripts.json");
    const std::string placeholder = "@SCRIPT_FILE@";
    ASSERT_NE(doc.find(placeholder), std::string::npos);
    // Only the first occurrence of the placeholder is replaced.
    doc.replace(doc.find(placeholder), placeholder.size(), path);
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read(doc), 0);
    // The file is removed right after reading, yet "fromfile" is still found below, so its text
    // was taken into the model during the read.
    remove(path);

    EXPECT_TRUE(
        log.has("ERROR", "tq_timeline_parse_scripts_", "Could not parse base64 encoded script: bad (Serializer)"));
    EXPECT_TRUE(log.has("ERROR", "tq_timeline_parse_scripts_",
                        "Could not read script file: /nonexistent/script.lua (Not found)"));
    int type = -1;
    EXPECT_EQ(script_text(h.m, "b64", &type), "return 1");
    EXPECT_EQ(type, TQ_TIMELINE_SCRIPT_TYPE_LUA);
    EXPECT_EQ(script_text(h.m, "untyped"), "return 1");
    EXPECT_EQ(script_text(h.m, "plain", &type), "return 2");
    EXPECT_EQ(type, TQ_TIMELINE_SCRIPT_TYPE_LUA_STR);
    // "dup" occurs twice in the fixture, and the later entry's text is the one kept.
    EXPECT_EQ(script_text(h.m, "dup"), "second");
    EXPECT_EQ(script_text(h.m, "fromfile", &type), "return 'file'");
    EXPECT_EQ(type, TQ_TIMELINE_SCRIPT_TYPE_LUA_FILE);
    EXPECT_EQ(script_text(h.m, "last"), "end");
    // A device would never end: only regular files are read.
    EXPECT_TRUE(log.has("ERROR", "tq_timeline_parse_scripts_", "Could not read script file: /dev/zero (Invalid IO)"));
    // Every entry that failed to decode, was unreadable, or had no usable data leaves no table
    // entry.
    for (const char *skipped : {"bad", "nothing", "empty", "missing", "device", "weird", "nodata", "numdata"})
        EXPECT_EQ(script_text(h.m, skipped), "<missing>") << skipped;
    // Six stored scripts: b64, untyped, plain, dup (once), fromfile and last.
    EXPECT_EQ(tq_timeline_table_get_length(&h.m.scripts), 6);
}

// The scripts section must be an object keyed by script name; given as an array it yields an empty
// table and no failure.
TEST(TrackSections, ScriptsGivenAsAnArrayAreSkipped)
{
    model_holder h;
    ASSERT_EQ(h.read_document("scripts_as_array.json"), 0);
    EXPECT_EQ(tq_timeline_table_get_length(&h.m.scripts), 0);
}

TEST(TrackSections, AudioChannelsPluginsAndSends)
{
    model_holder h;
    ASSERT_EQ(h.read_document("audio_channels.json"), 0);
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.channels), 2);
    const auto &c0 = at<tq_timeline_track_audio_channel>(h.m.channels, 0);
    EXPECT_STREQ(c0.name, "Main");
    EXPECT_EQ(c0.volume, -6.0f);
    EXPECT_EQ(c0.pan, 0.5f);
    ASSERT_EQ(tq_timeline_array_get_length(&c0.performers), 2);
    EXPECT_STREQ(text_at(c0.performers, 1), "p2");
    ASSERT_EQ(tq_timeline_array_get_length(&c0.plugins), 2);
    const auto &sfz = at<tq_timeline_track_audio_channel_plugin>(c0.plugins, 0);
    EXPECT_STREQ(sfz.name, "sfizz");
    EXPECT_STREQ(sfz.id, "kit");
    // A setting that is no number is left out: the plugin keeps its own default.
    EXPECT_EQ(tq_timeline_table_get_length(&sfz.config), 1);
    double v = 0;
    // Flag 0 copies the stored double into v.
    EXPECT_EQ(tq_timeline_table_get(&sfz.config, 0, "a", TQ_TIMELINE_TABLE_KEY_LEN_MAX, &v), 1);
    EXPECT_EQ(v, 3.0);
    // Asking for the left-out key "b" returns less than 1.
    EXPECT_LT(tq_timeline_table_get(&sfz.config, 0, "b", TQ_TIMELINE_TABLE_KEY_LEN_MAX, &v), 1);
    const auto &unnamed = at<tq_timeline_track_audio_channel_plugin>(c0.plugins, 1);
    // A plugin without a name reads as an empty string, while a channel without a name (c1) reads
    // as null.
    EXPECT_STREQ(unnamed.name, "");
    EXPECT_EQ(tq_timeline_table_get_length(&unnamed.config), 0);
    ASSERT_EQ(tq_timeline_array_get_length(&c0.sends), 3);
    // Only the first send has mode 1; the other two read 0.
    EXPECT_EQ(at<tq_timeline_track_audio_channel_send>(c0.sends, 0).mode, 1u);
    EXPECT_EQ(at<tq_timeline_track_audio_channel_send>(c0.sends, 0).volume, -3.0f);
    EXPECT_STREQ(at<tq_timeline_track_audio_channel_send>(c0.sends, 0).aux, "r");
    EXPECT_EQ(at<tq_timeline_track_audio_channel_send>(c0.sends, 1).mode, 0u);
    EXPECT_EQ(at<tq_timeline_track_audio_channel_send>(c0.sends, 2).mode, 0u);

    const auto &c1 = at<tq_timeline_track_audio_channel>(h.m.channels, 1);
    EXPECT_EQ(c1.name, nullptr);
    EXPECT_EQ(tq_timeline_array_get_length(&c1.performers), 0);
    EXPECT_EQ(tq_timeline_array_get_length(&c1.plugins), 0);

    ASSERT_EQ(tq_timeline_array_get_length(&h.m.aux_channels), 1);
    EXPECT_STREQ(
        at<tq_timeline_track_audio_channel_plugin>(at<tq_timeline_track_audio_channel>(h.m.aux_channels, 0).plugins, 0)
            .name,
        "tembric_reverb");
}

// One fixture shared by the instrumentation, states and snapshots tests, since states and
// snapshots refer to the performers, channels and controls it defines.
const char *const ROUTED_DOC = "routing.json";

// Each row's performer id is resolved to its index in performers; the unknown "ghost" and an empty
// id each log a warning, store -1, and the row is still kept.
TEST(TrackSections, InstrumentationRows)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read_document(ROUTED_DOC), 0);
    EXPECT_TRUE(log.has("WARNING", "parse_instrumentation_", "Could not resolve performer id: ghost"));
    EXPECT_TRUE(log.has("WARNING", "parse_instrumentation_", "Could not resolve performer id: "));
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.instrumentation), 4);
    const auto &r0 = at<tq_timeline_track_instrumentation>(h.m.instrumentation, 0);
    EXPECT_EQ(r0.performer, 1);
    ASSERT_EQ(r0.num_channels, 2);
    // Channel indices are kept in the order the document lists them, 1 before 0.
    EXPECT_EQ(r0.channels[0], 1);
    EXPECT_EQ(r0.channels[1], 0);
    const auto &r1 = at<tq_timeline_track_instrumentation>(h.m.instrumentation, 1);
    EXPECT_EQ(r1.performer, 0);
    EXPECT_EQ(r1.num_channels, 1);
    EXPECT_EQ(at<tq_timeline_track_instrumentation>(h.m.instrumentation, 2).performer, -1);
    EXPECT_EQ(at<tq_timeline_track_instrumentation>(h.m.instrumentation, 2).num_channels, 0);
    EXPECT_EQ(at<tq_timeline_track_instrumentation>(h.m.instrumentation, 3).performer, -1);
}

TEST(TrackSections, StatesResolveControlsByName)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read_document(ROUTED_DOC), 0);
    EXPECT_TRUE(log.has("ERROR", "tq_timeline_parse_states_", "Could not find control: nope"));
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.states), 3);
    const auto &s0 = at<tq_timeline_track_state>(h.m.states, 0);
    EXPECT_STREQ(s0.id, "s0");
    EXPECT_STREQ(s0.name, "Calm");
    EXPECT_EQ(s0.type, TQ_TIMELINE_STATE_TYPE_GLOBAL);
    EXPECT_EQ(s0.lag_mult, 1.0f);
    ASSERT_EQ(s0.num_controls, 3);
    // Controls are matched by name, and the index of the match in the model's controls is stored.
    EXPECT_EQ(s0.controls[0].control, 1);
    EXPECT_EQ(s0.controls[0].mode, TQ_TIMELINE_STATE_CONTROL_MODE_RELATIVE);
    ASSERT_EQ(s0.controls[0].num_values, 2);
    EXPECT_EQ(s0.controls[0].values[1], 0.2);
    // The unknown control "nope" is logged as an error and stores TQ_TIMELINE_ERR_NOT_FOUND in
    // place of an index, but its values are kept.
    EXPECT_EQ(s0.controls[1].control, TQ_TIMELINE_ERR_NOT_FOUND);
    EXPECT_EQ(s0.controls[1].num_values, 1);
    EXPECT_EQ(s0.controls[1].values[0], 0.7);
    EXPECT_EQ(s0.controls[2].control, 0);
    // All ten values are kept; index 8 reads 0.
    ASSERT_EQ(s0.controls[2].num_values, 10);
    EXPECT_EQ(s0.controls[2].values[7], 8.0);
    EXPECT_EQ(s0.controls[2].values[8], 0.0);
    EXPECT_EQ(s0.num_audio, 2);
    ASSERT_EQ(s0.num_instrumentation, 1);
    EXPECT_EQ(s0.instrumentation[0].performer, 0);
    ASSERT_EQ(s0.instrumentation[0].num_channels, 1);
    EXPECT_EQ(s0.instrumentation[0].channels[0], 1);
    const auto &s1 = at<tq_timeline_track_state>(h.m.states, 1);
    EXPECT_EQ(s1.type, TQ_TIMELINE_STATE_TYPE_MIXER);
    EXPECT_EQ(s1.lag_mult, 0.5f);
    EXPECT_EQ(s1.num_controls, 0);
    // A state without controls has a zero count and a null pointer rather than an empty
    // allocation.
    EXPECT_EQ(s1.controls, nullptr);
    EXPECT_EQ(at<tq_timeline_track_state>(h.m.states, 2).type, TQ_TIMELINE_STATE_TYPE_GLOBAL);
}

TEST(TrackSections, SnapshotsKeepOnlyTheStatesTheyName)
{
    model_holder h;
    ASSERT_EQ(h.read_document(ROUTED_DOC), 0);
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.snapshots), 3);
    const auto &n0 = at<tq_timeline_track_snapshot>(h.m.snapshots, 0);
    EXPECT_STREQ(n0.name, "All");
    // s1 names two states, in model order; zz and 5 name none.
    ASSERT_EQ(n0.num_states, 3);
    EXPECT_EQ(n0.states[0], 1);
    EXPECT_EQ(n0.states[1], 2);
    EXPECT_EQ(n0.states[2], 0);
    const auto &n1 = at<tq_timeline_track_snapshot>(h.m.snapshots, 1);
    EXPECT_EQ(n1.num_states, 0);
    // As with states, an empty snapshot has a null states pointer.
    EXPECT_EQ(n1.states, nullptr);
    EXPECT_EQ(at<tq_timeline_track_snapshot>(h.m.snapshots, 2).num_states, 0);
}

// A state control whose type or name is not text aborts the whole states section with "Invalid
// value"; only the state read before the fault, "ok", remains.
TEST(TrackSections, StateFaultEndsTheSection)
{
    const char *const docs[] = {"state_control_type_not_text.json", "state_control_name_not_text.json"};
    for (const char *doc : docs) {
        log_capture log;
        model_holder h;
        ASSERT_EQ(h.read_document(doc), 0);
        EXPECT_TRUE(log.has("WARNING", PARSE, "Could not parse states: Invalid value")) << doc;
        ASSERT_EQ(tq_timeline_array_get_length(&h.m.states), 1) << doc;
        EXPECT_STREQ(at<tq_timeline_track_state>(h.m.states, 0).id, "ok");
    }
}

// 20000 items resolved by a scan over 20000 states each would be 400 million string compares.
TEST(TrackSections, ManyCrossReferencesStayFast)
{
    // Thousands of states and snapshot items: resolving them must not take a scan per item.
    std::string doc = R"({"states": [)";
    for (int i = 0; i < 20000; i++)
        doc.append(i ? "," : "").append(R"({"id":"s)").append(std::to_string(i)).append("\"}");
    doc += R"(], "snapshots": [{"items": [)";
    for (int i = 0; i < 20000; i++)
        doc.append(i ? "," : "").append("\"s").append(std::to_string(19999 - i)).append("\"");
    doc += "]}]}";
    model_holder h;
    ASSERT_EQ(h.read(doc.c_str()), 0);
    const auto &snap = at<tq_timeline_track_snapshot>(h.m.snapshots, 0);
    ASSERT_EQ(snap.num_states, 20000);
    // First item "s19999" resolves to the last state and the last item "s0" to the first.
    EXPECT_EQ(snap.states[0], 19999);
    EXPECT_EQ(snap.states[19999], 0);
}

} // namespace
