// Mistakes a host author makes in a track document: each must come out as one WARNING or
// ERROR line that names the culprit, while the reader stays as lenient as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "track_util.h"

using namespace track_test;

namespace {

const char *const PARSE = "tq_timeline_track_model_parse_";

// The WARNING and ERROR lines holding every one of the texts.
std::vector<std::string> fault_lines_with(const log_capture &log, const std::vector<std::string> &texts)
{
    std::vector<std::string> found;
    for (const log_line &l : log.lines()) {
        if (l.level != "WARNING" && l.level != "ERROR")
            continue;
        bool all = true;
        for (const std::string &t : texts)
            all = all && l.message.find(t) != std::string::npos;
        if (all)
            found.push_back(l.message);
    }
    return found;
}

std::string all_messages(const log_capture &log)
{
    std::string out;
    for (const log_line &l : log.lines())
        out += l.level + " " + l.message + "\n";
    return out;
}

TEST(ReaderMistakes, EachTypicalMistakeIsOneLineNamingTheCulprit)
{
    const std::string seq = R"({"id": "verse", "type": "midi_note", "duration": 4000000})";
    const struct {
        const char *what;
        std::string doc;
        std::vector<std::string> culprit;
    } cases[] = {
        {"a performer naming a missing sequence",
         R"({"sequences": [)" + seq + R"(], "performers": [{"id": "bass", "sequences": ["verse", "chorus"]}]})",
         {"performer \"bass\"", "sequence \"chorus\""}},
        {"a performer naming a missing media item",
         R"({"media": [{"id": "kit", "type": "sfz"}], "performers": [{"id": "drums", "media": ["kitt"]}]})",
         {"performer \"drums\"", "media item \"kitt\""}},
        {"a performer naming a missing script",
         R"({"scripts": {"shaper": {"type": "lua_str", "data": "return {}"}},
             "performers": [{"name": "Lead", "script": "shapr"}]})",
         {"performer \"Lead\"", "script \"shapr\""}},
        {"a plugin playing a missing media item",
         R"({"audio": {"channels": [{"id": "c0", "plugins": [{"name": "sfizz", "id": "piano"}]}]}})",
         {"Channel \"c0\"", "\"sfizz\"", "media item \"piano\""}},
        {"a tempo written as a string",
         R"({"tempi": [[0, "120"]]})",
         {"tempi[0][1]", "a string (\"120\")", "expected a number"}},
        {"a flag written as a string",
         R"({"sequences": [{"id": "s", "loop": "yes"}]})",
         {"sequences[0].loop", "a string (\"yes\")", "expected a boolean"}},
        {"a list written as one text",
         R"({"performers": [{"id": "p", "sequences": "verse"}]})",
         {"performers[0].sequences", "a string (\"verse\")", "expected an array"}},
        {"a performer after a stinger performer",
         R"({"performers": [{"id": "hit", "type": "stinger"}, {"id": "bass"}]})",
         {"performer \"bass\"", "stinger performer \"hit\"", "starts stopped"}},
        {"a graph reference to no block",
         R"({"performers": [{"id": "p", "blocks": {"n": {"type": "note"}}, "graph": [{"value": ["blocks", "m"]}]}]})",
         {"performer \"p\"", "[\"blocks\", \"m\"]", "names no block"}},
        {"a block of an unknown type",
         R"({"performers": [{"id": "p", "blocks": {"n": {"type": "Note"}}, "graph": [{"value": ["blocks", "n"]}]}]})",
         {"performer \"p\"", "blocks.n", "\"Note\"", "\"note\""}},
        {"a script of an unknown type",
         R"({"scripts": {"shaper": {"type": "Lua", "data": "return {}"}}})",
         {"Script \"shaper\"", "\"Lua\"", "\"lua_str\""}},
    };
    for (const auto &c : cases) {
        log_capture log;
        model_holder h;
        ASSERT_EQ(h.read(c.doc), 0) << c.what;
        EXPECT_EQ(fault_lines_with(log, c.culprit).size(), 1u) << c.what << "\n" << all_messages(log);
    }
}

TEST(ReaderMistakes, AWrongTypeKeepsTheReadingRules)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read(R"({"tempi": [[0, "120"]], "performers": [{"id": 7, "name": "Keys"}]})"), 0);
    // The tempo keeps the tempo of a track without entries (read as 0 it would stop the
    // track); the id stays empty.
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.tempi), 1);
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.tempi, 0).value, 1000000);
    ASSERT_EQ(tq_timeline_array_get_length(&h.m.performers), 1);
    EXPECT_STREQ(at<tq_timeline_track_performer>(h.m.performers, 0).id, "");
    EXPECT_TRUE(log.has("WARNING", PARSE, "Wrong type: performers[0].id is a number (7), expected a string"));

    // A transport list that is not an array keeps its own message, and only that one.
    log.clear();
    model_holder null_tempi;
    ASSERT_EQ(null_tempi.read(R"({"tempi": null})"), 0);
    EXPECT_EQ(fault_lines_with(log, {"tempi"}), std::vector<std::string>{"Could not parse tempi: Invalid value"});
}

// Every section looks its members up through the same check: one wrong member per section,
// and the line that names it.
TEST(ReaderMistakes, WrongTypesAreToldInEverySection)
{
    const struct {
        const char *doc;
        const char *message;
    } cases[] = {
        {R"([1, 2])", "The document is an array, expected an object"},
        {R"({"pre_roll": "1"})", "pre_roll is a string (\"1\"), expected a number"},
        {R"({"metadata": {"artists": ["A", 5]}})", "metadata.artists[1] is a number (5), expected a string"},
        {R"({"sequences": [{"items": [{"type": "midi_note", "velocity": "loud"}]}]})",
         "sequences[0].items[0].velocity is a string (\"loud\"), expected a number"},
        {R"({"sequences": [{"type": "midi_note", "data": {"root": [[0, null]]}}]})",
         "sequences[0].data.root[0][1] is null, expected a number"},
        {R"({"scales": [[0, {"degrees": [0, "2"]}]]})",
         "scales[0][1].degrees[1] is a string (\"2\"), expected a number"},
        {R"({"tunings": [[0, [12]]]})", "tunings[0][1] is an array, expected an object"},
        {R"({"chords": [7]})", "chords[0] is a number (7), expected an array"},
        {R"({"performers": [{"blocks": {"c": {"type": "tq_core", "config": {"num_cursors": true}}},
             "graph": [{"value": ["blocks", "c"]}]}]})",
         "performers[0].blocks.c.config.num_cursors is a boolean (true), expected a number"},
        {R"({"performers": [{"parameters": [{"max": "1"}]}]})",
         "performers[0].parameters[0].max is a string (\"1\"), expected a number"},
        {R"({"controls": [{"lag": "slow"}]})", "controls[0].lag is a string (\"slow\"), expected a number"},
        {R"({"media": [{"id": "m", "type": "audio", "data": {"volume": "-6"}}]})",
         "media[0].data.volume is a string (\"-6\"), expected a number"},
        {R"({"markers": [{"type": "jump", "data": {"offset": [4]}}]})",
         "markers[0].data.offset is an array, expected a number"},
        {R"({"scripts": {"s": "return {}"}})", "scripts.s is a string (\"return {}\"), expected an object"},
        {R"({"audio": {"channels": [{"sends": [{"volume": "0"}]}]}})",
         "audio.channels[0].sends[0].volume is a string (\"0\"), expected a number"},
        {R"({"audio": {"aux_channels": [{"plugins": [{"config": {"size": "big"}}]}]}})",
         "audio.aux_channels[0].plugins[0].config.size is a string (\"big\"), expected a number"},
        {R"({"instrumentation": [{"channels": ["c", 1]}]})",
         "instrumentation[0].channels[1] is a number (1), expected a string"},
        {R"({"bars": [[0, "4"]]})", "bars[0][1] is a string (\"4\"), expected a number"},
        {R"({"states": [{"lag_mult": "2"}]})", "states[0].lag_mult is a string (\"2\"), expected a number"},
        {R"({"states": [{"controls": [{"value": [0.5, "x"]}]}]})",
         "states[0].controls[0].value[1] is a string (\"x\"), expected a number"},
        {R"({"snapshots": [{"items": "a"}]})", "snapshots[0].items is a string (\"a\"), expected an array"},
        {R"({"performers": [{"id": "p", "name": {"first": "x"}}]})",
         "performers[0].name is an object, expected a string"},
        {R"({"we ird": 1, "sequences": {"odd key": {"offset": false}}})",
         "sequences[\"odd key\"].offset is a boolean (false), expected a number"},
    };
    for (const auto &c : cases) {
        log_capture log;
        model_holder h;
        ASSERT_EQ(h.read(c.doc), 0) << c.doc;
        EXPECT_EQ(log.count(std::string("Wrong type: ") + c.message), 1) << c.doc << "\n" << all_messages(log);
    }
}

TEST(ReaderMistakes, TheShippedDemoDocumentsReadWithoutAFault)
{
    const std::filesystem::path demo = std::filesystem::path(__FILE__).parent_path() / "../../examples/demo";
    for (const char *name : {"track.json", "theme.json"}) {
        log_capture log;
        model_holder h;
        ASSERT_EQ(tq_timeline_track_model_read_file(&h.m, (demo / name).string().c_str()), 0) << name;
        ASSERT_GT(tq_timeline_array_get_length(&h.m.performers), 0) << name;
        // Only the design's notes on sections the document leaves out.
        for (const log_line &l : log.lines())
            EXPECT_TRUE(l.message.starts_with("Could not parse ") && l.message.ends_with(": Not found"))
                << name << ": " << l.text;
    }
}

TEST(ReaderMistakes, SyntaxErrorsGiveLineColumnAndAShortExcerpt)
{
    // An error deep inside a long one-line document.
    std::string long_doc = R"({"sequences": [)";
    for (int i = 0; i < 2000; i++)
        long_doc += R"({"id": "s)" + std::to_string(i) + R"(", "duration": 1000000}, )";
    const size_t broken = long_doc.size();
    long_doc += R"({"id": "x" "duration": 1}]})";
    const struct {
        const char *what;
        std::string doc;
        std::string where;
    } cases[] = {
        {"a missing comma between performers",
         "{\n  \"performers\": [\n    {\"id\": \"p1\"}\n    {\"id\": \"p2\"}\n  ]\n}\n",
         "line 4, column 5, near '    {\"id\": \"p2\"}'"},
        {"a long line", long_doc,
         "line 1, column " + std::to_string(broken + 12) +
             ", near '...ration\": 1000000}, {\"id\": \"x\" \"duration\": 1}]}'"},
        {"a document cut short", "{\"tempi\": [[0, 2000000], [4\n\n",
         "line 1, column 28, near '{\"tempi\": [[0, 2000000], [4' (the document ends early)"},
        {"a character that is not JSON", "{\n\t\"name\": 'Song'\n}", "line 2, column 10, near ' \"name\": 'Song''"},
        {"nothing at all", " \n ", "the document is empty"},
    };
    for (const auto &c : cases) {
        log_capture log;
        model_holder h;
        EXPECT_EQ(h.read(c.doc), TQ_TIMELINE_ERR_SERIALIZER) << c.what;
        ASSERT_EQ(log.size(), 1u) << c.what;
        EXPECT_EQ(log.lines()[0].level, "ERROR") << c.what;
        EXPECT_EQ(log.lines()[0].func, PARSE) << c.what;
        EXPECT_EQ(log.lines()[0].message, "Error parsing json: " + c.where) << c.what;
        EXPECT_LT(log.text(0).size(), 1000u) << c.what;
    }
}

TEST(ReaderMistakes, FaultLinesAreBoundedPerDocument)
{
    std::string doc = R"({"controls": [)";
    for (int i = 0; i < 100; i++)
        doc += std::string(i ? ", " : "") + R"({"name": "c", "lag": "slow"})";
    doc += "]}";
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read(doc), 0);
    EXPECT_EQ(tq_timeline_array_get_length(&h.m.controls), 100);
    int listed = 0;
    for (const log_line &l : log.lines())
        listed += l.message.rfind("Wrong type: controls[", 0) == 0;
    EXPECT_EQ(listed, 32);
    EXPECT_TRUE(log.has("WARNING", PARSE, "68 more faults of this document were not listed"));

    // The next document starts with a fresh count.
    log.clear();
    model_holder next;
    ASSERT_EQ(next.read(R"({"controls": [{"lag": "slow"}]})"), 0);
    EXPECT_EQ(log.count("Wrong type: controls[0].lag is a string (\"slow\"), expected a number"), 1);
}

// A key or velocity outside 0..127 is said once per item as it is read, naming the
// sequence, the item and the value, and what becomes of the note; the model keeps what it
// always stored.
TEST(ReaderMistakes, NoteValuesOutsideTheMidiRangeAreNamed)
{
    log_capture log;
    model_holder h;
    ASSERT_EQ(h.read(R"({"sequences": [{"id": "verse", "type": "midi_note", "items": [
        {"type": "midi_note", "pitch": 60, "velocity": 127},
        {"type": "midi_note", "pitch": 200, "velocity": 100},
        {"type": "midi_note", "pitch": 60, "velocity": 128},
        {"type": "midi_note", "pitch": 300, "velocity": -1}]}]})"),
              0);
    std::vector<std::string> said;
    for (const log_line &l : log.lines())
        if (l.message.rfind("Sequence", 0) == 0)
            said.push_back(l.level + " " + l.message);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "WARNING Sequence \"verse\" item 1: pitch 200 is outside 0..127; the note does not play",
                        "WARNING Sequence \"verse\" item 2: velocity 128 is outside 0..127; the note does not play",
                        "WARNING Sequence \"verse\" item 3: pitch 300 is outside 0..127 and plays as 44",
                        "WARNING Sequence \"verse\" item 3: velocity -1 is outside 0..127; the note does not play",
                    }));
    const auto &seq = at<tq_timeline_track_sequence>(h.m.sequences, 0);
    ASSERT_EQ(tq_timeline_array_get_length(&seq.items), 4);
    EXPECT_EQ(at<tq_timeline_track_sequence_item>(seq.items, 1).pitch, -56);
    EXPECT_EQ(at<tq_timeline_track_sequence_item>(seq.items, 3).pitch, 44);
}

// A scale written without its octave length is read in the octave of twelve semitones, and
// the line names the scale; the other spelling says nothing more, and a wrong type, told
// already, is read in twelve too.
TEST(ReaderMistakes, AScaleWithoutItsOctaveIsReadInTwelve)
{
    const struct {
        const char *doc;
        std::string message; // "" for no line
        int octave;
    } cases[] = {
        {R"({"scales": [[0, {"degrees": [0, 2, 3, 5, 7, 8, 10]}]]})",
         "Scale scales[0][1] has no \"octave_length\": read as 12", 12},
        {R"({"sequences": [{"type": "midi_note", "data": {"scale": [[0, {"degrees": [0, 2, 4]}]]}}]})",
         "Scale sequences[0].data.scale[0][1] has no \"octave_length\": read as 12", 12},
        {R"({"scales": [[0, {"pitches_per_octave": 24, "degrees": [0, 4, 8]}]]})", "", 24},
        {R"({"scales": [[0, {"octave_length": "12", "degrees": [0, 4, 8]}]]})", "", 12},
    };
    for (const auto &c : cases) {
        log_capture log;
        model_holder h;
        ASSERT_EQ(h.read(c.doc), 0) << c.doc;
        const tq_timeline_array &scales = tq_timeline_array_get_length(&h.m.scales) > 0
                                              ? h.m.scales
                                              : at<tq_timeline_track_sequence>(h.m.sequences, 0).scales;
        ASSERT_EQ(tq_timeline_array_get_length(&scales), 1) << c.doc;
        EXPECT_EQ(at<tq_timeline_track_object>(scales, 0).scale.octave_length, c.octave) << c.doc;
        const std::vector<std::string> said = fault_lines_with(log, {"has no \"octave_length\""});
        EXPECT_EQ(said, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message})
            << c.doc << "\n"
            << all_messages(log);
    }
}

// A number written as something else keeps the value the member has when it is absent (it
// is told as a wrong type): a root or a level never becomes not-a-number.
TEST(ReaderMistakes, AWrongTypedNumberKeepsItsDefault)
{
    log_capture quiet;
    model_holder h;
    ASSERT_EQ(h.read(R"({"roots": [[0, "9"]],
        "media": [{"id": "m", "type": "audio", "data": {"volume": "-6"}}],
        "audio": {"channels": [{"id": "c", "volume": "-6", "pan": "left", "sends": [{"aux": "r", "volume": "0"}]}]},
        "controls": [{"name": "c", "lag": "slow", "value": [0.5, "x"]}],
        "states": [{"name": "s", "lag_mult": "2"}],
        "chords": [[0, {"root": "C", "semitones": [0, "4", 7]}]]})"),
              0);
    EXPECT_EQ(at<tq_timeline_track_object>(h.m.roots, 0).root, 0.0f);
    EXPECT_EQ(at<tq_timeline_track_media_item>(h.m.media, 0).volume, 0.0f);
    const auto &channel = at<tq_timeline_track_audio_channel>(h.m.channels, 0);
    EXPECT_EQ(channel.volume, 0.0f);
    EXPECT_EQ(channel.pan, 0.0f);
    EXPECT_EQ(at<tq_timeline_track_audio_channel_send>(channel.sends, 0).volume, 0.0f);
    const auto &control = at<tq_timeline_track_control>(h.m.controls, 0);
    EXPECT_EQ(control.lag, 0.0);
    ASSERT_EQ(tq_timeline_array_get_length(&control.values), 2);
    EXPECT_EQ(at<double>(control.values, 1), 0.0);
    EXPECT_EQ(at<tq_timeline_track_state>(h.m.states, 0).lag_mult, 1.0f);
    const auto &chord = at<tq_timeline_track_object>(h.m.chords, 0).chord;
    EXPECT_EQ(chord.root, 0.0);
    ASSERT_EQ(chord.length, 3);
    EXPECT_EQ(chord.semitones[1], 0.0);
}

// Every number the reader takes, written as something else, reads as the member does when it
// is absent, and one WARNING names it. Each row is one reader's member: the document with $V
// where the value goes, the line's place, the default and a getter; a number in its place
// shows that the getter reads that member.
TEST(ReaderMistakes, EveryWrongTypedNumberReadsAsItsDefault)
{
    using object = tq_timeline_track_object;
    using getter = double (*)(const tq_timeline_track_model &);
    const std::string seq = R"({"sequences": [{"id": "s", "type": "midi_note", "duration": 4000000, )";
    const struct {
        std::string doc;
        const char *place;
        double fallback;
        getter get;
    } rows[] = {
        {R"({"pre_roll": $V})", "pre_roll", 0, [](const auto &m) { return (double)m.pre_roll; }},
        {R"({"tempi": [[0, $V]]})", "tempi[0][1]", 1000000,
         [](const auto &m) { return (double)at<object>(m.tempi, 0).value; }},
        {R"({"tempi": [[$V, 2000000]]})", "tempi[0][0]", 0,
         [](const auto &m) { return (double)at<object>(m.tempi, 0).offset; }},
        {R"({"roots": [[0, $V]]})", "roots[0][1]", 0,
         [](const auto &m) { return (double)at<object>(m.roots, 0).root; }},
        {R"({"bars": [[0, $V]]})", "bars[0][1]", 0, [](const auto &m) { return (double)at<object>(m.bars, 0).value; }},
        {R"({"beats_in_bars": [[0, $V]]})", "beats_in_bars[0][1]", 0,
         [](const auto &m) { return (double)at<object>(m.beats_in_bars, 0).value; }},
        {R"({"scales": [[0, {"octave_length": $V, "degrees": [0, 2]}]]})", "scales[0][1].octave_length", 12,
         [](const auto &m) { return (double)at<object>(m.scales, 0).scale.octave_length; }},
        {R"({"scales": [[0, {"octave_length": 12, "degrees": [0, $V]}]]})", "scales[0][1].degrees[1]", 0,
         [](const auto &m) { return at<object>(m.scales, 0).scale.notes[1]; }},
        {R"({"tunings": [[0, {"length": $V, "octave_ratio": 2}]]})", "tunings[0][1].length", 0,
         [](const auto &m) { return (double)at<object>(m.tunings, 0).tuning.length; }},
        // A tuning stores an octave ratio below 1 as 1.
        {R"({"tunings": [[0, {"length": 1, "octave_ratio": $V}]]})", "tunings[0][1].octave_ratio", 1,
         [](const auto &m) { return at<object>(m.tunings, 0).tuning.octave_ratio; }},
        {R"({"chords": [[0, {"root": $V}]]})", "chords[0][1].root", 0,
         [](const auto &m) { return at<object>(m.chords, 0).chord.root; }},
        {R"({"sequences": [{"id": "s", "pickup": $V}]})", "sequences[0].pickup", 0,
         [](const auto &m) { return (double)at<tq_timeline_track_sequence>(m.sequences, 0).pickup; }},
        {seq + R"("data": {"root": [[0, $V]]}}]})", "sequences[0].data.root[0][1]", 0,
         [](const auto &m) {
             return (double)at<object>(at<tq_timeline_track_sequence>(m.sequences, 0).roots, 0).root;
         }},
        {seq + R"("items": [{"type": "midi_note", "pitch": 60, "velocity": $V}]}]})", "sequences[0].items[0].velocity",
         0,
         [](const auto &m) {
             return (double)at<tq_timeline_track_sequence_item>(at<tq_timeline_track_sequence>(m.sequences, 0).items, 0)
                 .velocity;
         }},
        {seq + R"("items": [{"type": "midi_note", "pitch": 60, "offset": $V}]}]})", "sequences[0].items[0].offset", 0,
         [](const auto &m) {
             return (double)at<tq_timeline_track_sequence_item>(at<tq_timeline_track_sequence>(m.sequences, 0).items, 0)
                 .offset;
         }},
        {R"({"markers": [{"type": "jump", "offset": 4, "data": {"offset": $V}}]})", "markers[0].data.offset", 0,
         [](const auto &m) { return (double)at<tq_timeline_track_marker>(m.markers, 0).jump_offset; }},
        {R"({"media": [{"id": "m", "type": "sfz", "data": {"volume": $V}}]})", "media[0].data.volume", 0,
         [](const auto &m) { return (double)at<tq_timeline_track_media_item>(m.media, 0).volume; }},
        {R"({"audio": {"channels": [{"id": "c", "volume": $V}]}})", "channels[0].volume", 0,
         [](const auto &m) { return (double)at<tq_timeline_track_audio_channel>(m.channels, 0).volume; }},
        {R"({"controls": [{"name": "c", "script": "s", "lag": $V}]})", "controls[0].lag", 0,
         [](const auto &m) { return at<tq_timeline_track_control>(m.controls, 0).lag; }},
        {R"({"states": [{"name": "s", "lag_mult": $V}]})", "states[0].lag_mult", 1,
         [](const auto &m) { return (double)at<tq_timeline_track_state>(m.states, 0).lag_mult; }},
    };
    const char *const wrong[] = {R"("7")", "true", "null", "[7]", R"({"n": 7})"};
    for (const auto &row : rows) {
        const auto with = [&row](const std::string &value) {
            std::string doc = row.doc;
            return doc.replace(doc.find("$V"), 2, value);
        };
        {
            log_capture log;
            model_holder h;
            ASSERT_EQ(h.read(with("7")), 0) << row.doc;
            EXPECT_EQ(row.get(h.m), 7.0) << row.doc;
            EXPECT_EQ(fault_lines_with(log, {row.place}).size(), 0u) << row.doc << "\n" << all_messages(log);
        }
        for (const char *value : wrong) {
            log_capture log;
            model_holder h;
            ASSERT_EQ(h.read(with(value)), 0) << with(value);
            EXPECT_EQ(row.get(h.m), row.fallback) << with(value);
            const std::vector<std::string> said = fault_lines_with(log, {row.place});
            EXPECT_EQ(said.size(), 1u) << with(value) << "\n" << all_messages(log);
            EXPECT_EQ(fault_lines_with(log, {"Wrong type"}).size(), 1u) << with(value) << "\n" << all_messages(log);
        }
    }
}

// A pre-roll is held to the range of the track's "pre_roll" parameter when it is read: at the
// far ends of the 64-bit range, starting the track would overflow counting back from beat 0.
TEST(ReaderMistakes, PreRollIsHeldToItsRange)
{
    const struct {
        const char *value;
        int64_t held;
        bool said;
    } cases[] = {
        {"-1e999", 0, true},         {"-9.3e18", 0, true},     {"-1", 0, true},
        {"1e999", INT32_MAX, true},  {"3e9", INT32_MAX, true}, {"2147483647", INT32_MAX, false},
        {"1500000", 1500000, false},
    };
    for (const auto &c : cases) {
        log_capture log;
        model_holder h;
        ASSERT_EQ(h.read(std::string(R"({"pre_roll": )") + c.value + "}"), 0) << c.value;
        EXPECT_EQ(h.m.pre_roll, c.held) << c.value;
        EXPECT_EQ(fault_lines_with(log, {"pre_roll", "outside 0.."}).size(), c.said ? 1u : 0u) << c.value << "\n"
                                                                                               << all_messages(log);
    }
}

} // namespace
