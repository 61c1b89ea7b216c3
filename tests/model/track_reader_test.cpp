// The document reader: entry points, top-level keys, sequences and transport lists.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "track_util.h"

using namespace track_test;

namespace {

// Name of the reading function as it appears in the func field of captured log lines.
const char *const PARSE = "tq_timeline_track_model_parse_";

TEST(TrackReader, EmptyObjectReadsAndReportsTheMissingSections)
{
    // The capture is set up before the read, so every warning the read logs is kept.
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read_document("empty.json"), 0);
    // Each missing section is a warning, not a failure, and the order is fixed: sequences first,
    // then the transport lists, performers from their own function, then controls, media and
    // markers.
    const std::vector<std::string> expected = {
        "WARNING tq_timeline_track_model_parse_ Could not parse sequences: Not found",
        "WARNING tq_timeline_track_model_parse_ Could not parse tempi: Not found",
        "WARNING tq_timeline_track_model_parse_ Could not parse roots: Not found",
        "WARNING tq_timeline_track_model_parse_ Could not parse scales: Not found",
        "WARNING tq_timeline_track_model_parse_ Could not parse tunings: Not found",
        "WARNING tq_timeline_parse_performers_ Could not parse performers: Not found",
        "WARNING tq_timeline_track_model_parse_ Could not parse controls: Not found",
        "WARNING tq_timeline_track_model_parse_ Could not parse media: Not found",
        "WARNING tq_timeline_track_model_parse_ Could not parse markers: Not found",
    };
    EXPECT_EQ(log.messages(), expected);
    // The read leaves its tree as the document until the owner drops it; the tree is then
    // made again from the kept text only when asked for.
    ASSERT_NE(h.m.json, nullptr);
    // While the tree is held, document returns it unchanged.
    EXPECT_EQ(tq_timeline_track_model_document(&h.m), h.m.json);
    // Dropping clears json; the kept text stays for a later rebuild.
    tq_timeline_track_model_drop_document(&h.m);
    EXPECT_EQ(h.m.json, nullptr);
    // Made again from the kept text on request, and the next call hands back that same tree.
    const cJSON *doc = tq_timeline_track_model_document(&h.m);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(cJSON_IsObject(doc));
    EXPECT_EQ(doc, tq_timeline_track_model_document(&h.m));
    // Dropping the tree does not change the track duration.
    EXPECT_EQ(tq_timeline_track_model_get_track_duration(&h.m), 1);
}

TEST(TrackReader, SyntaxErrorFailsAndLeavesTheModelAlone)
{
    model_holder h;
    ASSERT_EQ(h.read_document("one_tempo.json"), 0);
    // Taken before the failing read, to show that the tree pointer survives it.
    const cJSON *tree = tq_timeline_track_model_document(&h.m);
    ASSERT_NE(tree, nullptr);
    // Set up after the first read, so only the failing read's lines are counted.
    log_capture log;
    // A syntax error returns the serializer error, with exactly one ERROR line from the parse
    // function.
    EXPECT_EQ(h.read_document("unclosed_array.json"), TQ_TIMELINE_ERR_SERIALIZER);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, "ERROR");
    EXPECT_EQ(log.lines()[0].func, PARSE);
    // rfind at position 0 can only match at the start, so this checks the message prefix alone.
    EXPECT_EQ(log.lines()[0].message.rfind("Error parsing json: ", 0), 0u);
    // The id, tree and tempi of the first document remain, so the failed read changed none of
    // them.
    EXPECT_STREQ(h.m.id, "first");
    EXPECT_EQ(h.m.json, tree);
    EXPECT_EQ(tq_timeline_array_get_length(&h.m.tempi), 1);
    // A null text fails the same way.
    EXPECT_EQ(h.read(nullptr), TQ_TIMELINE_ERR_SERIALIZER);
}

TEST(TrackReader, TheDocumentIsKeptAsTextUpToWhereItsJsonEnds)
{
    model_holder h;
    log_capture log;
    // Bytes after the closing brace are accepted, and the stored text ends at that brace.
    ASSERT_EQ(h.read(R"({"name": "kept", "custom": {"a": [1, 2]}}  trailing bytes)"), 0);
    EXPECT_STREQ(h.m.text, R"({"name": "kept", "custom": {"a": [1, 2]}})");
    const cJSON *doc = tq_timeline_track_model_document(&h.m);
    ASSERT_NE(doc, nullptr);
    // The nested custom object is reachable through the tree, so unknown keys are kept along with
    // known ones.
    const cJSON *a = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, "custom"), "a");
    ASSERT_TRUE(cJSON_IsArray(a));
    EXPECT_EQ(cJSON_GetArraySize(a), 2);
    // A second read replaces both the text and the tree of the first, also once dropped.
    ASSERT_EQ(h.read(R"({"name": "second"})"), 0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(h.m.json, "name")), "second");
    // After a drop the tree is remade from the second text, so the first text's custom key is
    // absent.
    tq_timeline_track_model_drop_document(&h.m);
    doc = tq_timeline_track_model_document(&h.m);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "name")), "second");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(doc, "custom"), nullptr);
}

TEST(TrackReader, TopLevelKeys)
{
    model_holder h;
    log_capture log;
    ASSERT_EQ(h.read_document("top_level_keys.json"), 0);
    // The document's id holds 50 characters.
    EXPECT_EQ(std::string(h.m.id), std::string(36, 'i'));
    EXPECT_STREQ(h.m.name, "Song");
    EXPECT_EQ(h.m.pre_roll, 1500000);
    EXPECT_STREQ(h.m.process_script, "proc");
    EXPECT_STREQ(h.m.format_version, "1.20.3");
    // The version text splits into three numbers, and a three-part version logs no warning.
    EXPECT_EQ(h.m.format_major, 1);
    EXPECT_EQ(h.m.format_minor, 20);
    EXPECT_EQ(h.m.format_patch, 3);
    EXPECT_STREQ(h.m.title, "T");
    EXPECT_STREQ(h.m.artists, "A;;B");
    EXPECT_EQ(log.count("Wrong format version! (1.20.3)"), 0);
}

TEST(TrackReader, ShortFormatVersionAndEmptyMetadata)
{
    model_holder h;
    log_capture log;
    ASSERT_EQ(h.read_document("short_format_version.json"), 0);
    // A two-part version logs an ERROR, yet the read succeeds, with the missing patch set to 0.
    EXPECT_TRUE(log.has("ERROR", "tq_timeline_parse_meta_", "Wrong format version! (1.2)"));
    EXPECT_EQ(h.m.format_major, 1);
    EXPECT_EQ(h.m.format_minor, 2);
    EXPECT_EQ(h.m.format_patch, 0);
    // Empty metadata leaves title and artists null rather than empty strings.
    EXPECT_EQ(h.m.title, nullptr);
    EXPECT_EQ(h.m.artists, nullptr);
}

TEST(TrackReader, ArtistsAreCutTo1023Bytes)
{
    model_holder h;
    const std::string name(700, 'a');
    // Two 700-character names would need 1401 bytes once joined with a separator, so the result is
    // cut at 1023 bytes, with the separator at position 700.
    const std::string doc = R"({"metadata": {"artists": [")" + name + R"(", ")" + name + R"("]}})";
    ASSERT_EQ(h.read(doc.c_str()), 0);
    ASSERT_NE(h.m.artists, nullptr);
    const std::string joined = h.m.artists;
    EXPECT_EQ(joined.size(), 1023u);
    EXPECT_EQ(joined[700], ';');
}

struct tempo_case {
    const char *doc;
    std::vector<std::pair<int64_t, int64_t>> entries; // offset, duration
};

TEST(TrackReader, TempoDurationsEndAtTheTrackEnd)
{
    // With a sequence, the last entry ends at the track end, 8000000; without sequences the track
    // duration is 1, so the last entry runs 1 - 4000000 and goes negative; with pre-roll the
    // single entry fills 13000000.
    const tempo_case cases[] = {
        {"tempi_with_sequence.json", {{0, 4000000}, {4000000, 4000000}}},
        {"tempi_without_sequences.json", {{0, 4000000}, {4000000, 1 - 4000000}}},
        {"tempi_with_pre_roll.json", {{0, 13000000}}},
        // A next pair without a first element, or one below 0, ends the entry at the track end.
        {"tempi_odd_pairs.json", {{0, 1}, {0, 5}, {5, -4}, {-3, 4}}},
    };
    for (const tempo_case &c : cases) {
        model_holder h;
        ASSERT_EQ(h.read_document(c.doc), 0) << c.doc;
        // The length is checked first, so the loop below never reads past the list.
        ASSERT_EQ(tq_timeline_array_get_length(&h.m.tempi), (int)c.entries.size()) << c.doc;
        for (int i = 0; i < (int)c.entries.size(); i++) {
            const auto &e = at<tq_timeline_track_object>(h.m.tempi, i);
            EXPECT_EQ(e.type, TQ_TIMELINE_TRACK_OBJECT_TYPE_TEMPO);
            EXPECT_EQ(e.offset, c.entries[i].first) << c.doc << " entry " << i;
            EXPECT_EQ(e.duration, c.entries[i].second) << c.doc << " entry " << i;
        }
    }
}

TEST(TrackReader, TransportListsThatAreNotArrays)
{
    log_capture log;
    model_holder h;
    // Lists that are not arrays each log an Invalid value warning and stay empty, while a valid
    // list in the same document, here roots, is still read.
    ASSERT_EQ(h.read_document("transport_not_arrays.json"), 0);
    EXPECT_TRUE(log.has("WARNING", PARSE, "Could not parse tempi: Invalid value"));
    EXPECT_TRUE(log.has("WARNING", PARSE, "Could not parse chords: Invalid value"));
    EXPECT_TRUE(log.has("WARNING", PARSE, "Could not parse bars: Invalid value"));
    EXPECT_TRUE(log.has("WARNING", PARSE, "Could not parse beats in bars: Invalid value"));
    EXPECT_EQ(tq_timeline_array_get_length(&h.m.tempi), 0);
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.roots), 1);
    EXPECT_FLOAT_EQ(at<tq_timeline_track_object>(h.m.roots, 0).root, 2.5f);
}

TEST(TrackReader, TransportValuesByType)
{
    model_holder h;
    ASSERT_EQ(h.read_document("transport_values.json"), 0);
    const auto &s0 = at<tq_timeline_track_object>(h.m.scales, 0);
    // A scale without degrees has length 0 and takes an octave length of 12.
    EXPECT_EQ(s0.scale.length, 0);
    EXPECT_EQ(s0.scale.octave_length, 12);
    const auto &s1 = at<tq_timeline_track_object>(h.m.scales, 1);
    EXPECT_EQ(s1.scale.octave_length, 10);
    ASSERT_EQ(s1.scale.length, 3);
    EXPECT_EQ(s1.scale.notes[2], 5.0);

    const auto &t0 = at<tq_timeline_track_object>(h.m.tunings, 0);
    // A tuning without values takes an octave ratio of 2.0.
    EXPECT_EQ(t0.tuning.length, 0);
    EXPECT_EQ(t0.tuning.octave_ratio, 2.0);
    const auto &t1 = at<tq_timeline_track_object>(h.m.tunings, 1);
    // Slot 11 holds 11.0 while slot 12 reads 0.0, although the length reads 64.
    EXPECT_EQ(t1.tuning.length, 64);
    EXPECT_EQ(t1.tuning.octave_ratio, 1.0);
    EXPECT_EQ(t1.tuning.semitones[11], 11.0);
    EXPECT_EQ(t1.tuning.semitones[12], 0.0);

    const auto &c0 = at<tq_timeline_track_object>(h.m.chords, 0);
    // A chord keeps a negative root; the second chord reads length 0.
    EXPECT_EQ(c0.chord.root, -2.0);
    EXPECT_EQ(c0.chord.length, 3);
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.chords, 1).chord.length, 0);

    ASSERT_EQ(tq_timeline_array_get_length(&h.m.bars), 2);
    // Bars carry the beat count as value and the bar length in duration.
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.bars, 0).value, 4);
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.bars, 0).duration, 16000000);
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.bars, 1).value, 3);
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.beats_in_bars, 0).type, TQ_TIMELINE_TRACK_OBJECT_TYPE_BEAT_IN_BAR);
}

TEST(TrackReader, ScaleAndChordValuesKeepTheirLimits)
{
    std::string degrees, semis;
    // 70 degrees and 40 semitones go past the limits, which show up as 64 scale notes and 32 chord
    // semitones.
    for (int i = 0; i < 70; i++)
        degrees.append(i ? "," : "").append(std::to_string(i));
    for (int i = 0; i < 40; i++)
        semis.append(i ? "," : "").append(std::to_string(i));
    const std::string doc = R"({"scales": [[0, {"octave_length": 12, "degrees": [)" + degrees +
                            R"(]}]], "chords": [[0, {"semitones": [)" + semis + "]}]]}";
    model_holder h;
    ASSERT_EQ(h.read(doc.c_str()), 0);
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.scales, 0).scale.length, 64);
    // Slot 63 holds 63, so the degrees kept are the first 64.
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.scales, 0).scale.notes[63], 63.0);
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.chords, 0).chord.length, 32);
}

TEST(TrackReader, SequencesAndItems)
{
    model_holder h;
    ASSERT_EQ(h.read_document("sequences.json"), 0);
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.sequences), 3);
    const auto &s1 = at<tq_timeline_track_sequence>(h.m.sequences, 0);
    EXPECT_STREQ(s1.id, "s1");
    EXPECT_EQ(s1.type, TQ_TIMELINE_SEQUENCE_TYPE_MIDI_NOTE);
    // The sequence keeps offset, duration, pickup and loop as read.
    EXPECT_EQ(s1.offset, 1000);
    EXPECT_EQ(s1.duration, 8000000);
    EXPECT_EQ(s1.pickup, 5);
    EXPECT_EQ(s1.loop, 1);
    ASSERT_EQ(tq_timeline_array_get_length(&s1.items), 4);
    const auto &n0 = at<tq_timeline_track_sequence_item>(s1.items, 0);
    // The first note reads pitch 0 and the second 64; items 1 and 2 report scale -1, and item 2
    // also pitch -1.
    EXPECT_EQ(n0.pitch, 0);
    EXPECT_EQ(n0.velocity, 44);
    EXPECT_EQ(n0.root, 2);
    EXPECT_EQ(n0.chord, 1);
    EXPECT_EQ(n0.scale, 2);
    EXPECT_EQ(n0.channel, 3);
    EXPECT_EQ(n0.duration, 500);
    EXPECT_EQ(at<tq_timeline_track_sequence_item>(s1.items, 1).pitch, 64);
    EXPECT_EQ(at<tq_timeline_track_sequence_item>(s1.items, 1).scale, -1);
    EXPECT_EQ(at<tq_timeline_track_sequence_item>(s1.items, 2).pitch, -1);
    EXPECT_EQ(at<tq_timeline_track_sequence_item>(s1.items, 2).scale, -1);
    // An item of unknown type keeps its offset and reads pitch 0.
    const auto &other = at<tq_timeline_track_sequence_item>(s1.items, 3);
    EXPECT_EQ(other.type, TQ_TIMELINE_SEQUENCE_TYPE_UNKNOWN);
    EXPECT_EQ(other.offset, 9);
    EXPECT_EQ(other.pitch, 0);

    const auto &a1 = at<tq_timeline_track_sequence>(h.m.sequences, 1);
    EXPECT_EQ(a1.loop, 0);
    ASSERT_EQ(tq_timeline_array_get_length(&a1.items), 2);
    EXPECT_STREQ(at<tq_timeline_track_sequence_item>(a1.items, 0).id, "m1");
    EXPECT_FLOAT_EQ(at<tq_timeline_track_sequence_item>(a1.items, 0).volume, -6.5f);
    // A file item without an id reads null.
    EXPECT_EQ(at<tq_timeline_track_sequence_item>(a1.items, 1).id, nullptr);
    // The third sequence's type is not one the reader knows.
    EXPECT_EQ(at<tq_timeline_track_sequence>(h.m.sequences, 2).type, TQ_TIMELINE_SEQUENCE_TYPE_UNKNOWN);
}

TEST(TrackReader, SequenceDataIsRaisedToTheSequenceDuration)
{
    model_holder h;
    ASSERT_EQ(h.read_document("sequence_data.json"), 0);
    const auto &b = at<tq_timeline_track_sequence>(h.m.sequences, 1);
    ASSERT_EQ(tq_timeline_array_get_length(&b.roots), 2);
    // The first ends at the second (1000000) and the last at the end of sequence a
    // (2000000 - 1000000); both are then raised to the sequence's 6000000.
    EXPECT_EQ(at<tq_timeline_track_object>(b.roots, 0).duration, 6000000);
    EXPECT_EQ(at<tq_timeline_track_object>(b.roots, 1).duration, 6000000);
    EXPECT_FLOAT_EQ(at<tq_timeline_track_object>(b.roots, 1).root, 5.0f);
    ASSERT_EQ(tq_timeline_array_get_length(&b.scales), 1);
    EXPECT_EQ(at<tq_timeline_track_object>(b.scales, 0).scale.length, 2);
    // Without data, and for other types, the lists exist and stay empty.
    for (int i : {2, 3}) {
        const auto &s = at<tq_timeline_track_sequence>(h.m.sequences, i);
        EXPECT_EQ(tq_timeline_array_get_length(&s.roots), 0);
        EXPECT_EQ(s.roots.element_size, sizeof(tq_timeline_track_object));
        EXPECT_EQ(tq_timeline_array_get_length(&s.scales), 0);
    }
}

TEST(TrackReader, HugeNumbersSaturate)
{
    model_holder h;
    ASSERT_EQ(h.read_document("huge_numbers.json"), 0);
    EXPECT_EQ(h.m.pre_roll, INT32_MAX); // held to the range of the track's "pre_roll" parameter
    EXPECT_EQ(tq_timeline_track_model_get_track_duration(&h.m), INT64_MAX);
    const auto &t0 = at<tq_timeline_track_object>(h.m.tempi, 0);
    // Offsets and durations saturate at the int64 bounds.
    EXPECT_EQ(t0.offset, INT64_MIN);
    EXPECT_EQ(t0.duration, INT64_MAX);
    EXPECT_EQ(t0.value, INT64_MAX);
    EXPECT_TRUE(std::isinf(at<tq_timeline_track_object>(h.m.roots, 0).root));
    const auto &item = at<tq_timeline_track_sequence_item>(at<tq_timeline_track_sequence>(h.m.sequences, 0).items, 0);
    EXPECT_EQ(item.offset, INT64_MIN);
    EXPECT_EQ(item.velocity, 0); // INT32_MIN's low byte
    EXPECT_EQ(item.pitch, -1);   // INT32_MAX's low byte
}

TEST(TrackReader, UnpackHelperLooksUpByPosition)
{
    model_holder h;
    // Two pairs of offset and value, with no document read, so the track duration is 1.
    cJSON *list = cJSON_Parse("[[0, 500000], [2000000, 1000000]]");
    ASSERT_NE(list, nullptr);
    tq_timeline_track_object e{};
    e.type = TQ_TIMELINE_TRACK_OBJECT_TYPE_TEMPO;
    // Index 1 reads pair 1, giving offset 2000000 and value 1000000; with no next pair the
    // duration ends at the track end, 1 - 2000000.
    tq_timeline_track_object_unpack_helper_(1, list, &e, &h.m);
    EXPECT_EQ(e.offset, 2000000);
    EXPECT_EQ(e.duration, 1 - 2000000);
    EXPECT_EQ(e.value, 1000000);
    tq_timeline_track_object untouched{};
    untouched.type = TQ_TIMELINE_TRACK_OBJECT_TYPE_TEMPO;
    // Indices 2 and -1 lie outside the list and leave the entry as it was.
    tq_timeline_track_object_unpack_helper_(2, list, &untouched, &h.m);
    tq_timeline_track_object_unpack_helper_(-1, list, &untouched, &h.m);
    EXPECT_EQ(untouched.offset, 0);
    EXPECT_EQ(untouched.value, 0);
    cJSON_Delete(list);
}

TEST(TrackReader, FilesAndStreams)
{
    {
        log_capture log;
        model_holder h;
        // A missing file returns not found and logs the status text together with its code.
        EXPECT_EQ(tq_timeline_track_model_read_file(&h.m, "/nonexistent/dir/track.json"), TQ_TIMELINE_ERR_NOT_FOUND);
        EXPECT_TRUE(log.has("ERROR", "tq_timeline_track_model_read_file", "Error reading file: Not found (-3)"));
    }
    {
        model_holder h;
        // Reading by path fills the model from the file, here with id first.
        EXPECT_EQ(tq_timeline_track_model_read_file(&h.m, document_path("one_tempo.json").c_str()), 0);
        EXPECT_STREQ(h.m.id, "first");
    }
    {
        // Opened by the test, which also closes it after the read.
        FILE *f = fopen(document_path("one_tempo.json").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        model_holder h;
        EXPECT_EQ(tq_timeline_track_model_read_stream(&h.m, f), 0);
        EXPECT_EQ(tq_timeline_array_get_length(&h.m.tempi), 1);
        fclose(f);
    }
    {
        log_capture log;
        model_holder h;
        // A file with a syntax error fails and leaves no tree behind.
        EXPECT_EQ(tq_timeline_track_model_read_file(&h.m, document_path("unclosed_array.json").c_str()),
                  TQ_TIMELINE_ERR_SERIALIZER);
        EXPECT_EQ(h.m.json, nullptr);
    }
}

} // namespace
