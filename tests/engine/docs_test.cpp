// The reference in docs/ against the engine: every example it shows is a file under
// docs/examples that these tests load and play through the public header, every member the
// track reader looks up and every function of a script's R is described there, and each
// example does what its document says it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "tembric.h"

// The host code the documents show, compiled here so that it cannot drift either. Each host
// is also a program of its own (CTest runs it as docs_<name>); its main is renamed here.
#define main events_host_main
#include "docs/examples/events_host.c"
#undef main
#define main first_host_main
#include "docs/examples/first_host.c"
#undef main
#define main fade_host_main
#include "docs/examples/fade_host.c"
#undef main

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kBlocksPerSecond = kRate / kBlock; // 93.75: a second is 94 blocks here

// The repository, found from this file: the tests may run from any working directory.
fs::path repo_root()
{
    return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

fs::path docs_dir()
{
    return repo_root() / "docs";
}

fs::path examples_dir()
{
    return docs_dir() / "examples";
}

std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> files_in(const fs::path &dir, const std::string &extension)
{
    std::vector<fs::path> out;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == extension)
            out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Every document in docs/, concatenated.
std::string all_docs()
{
    std::string text;
    for (const fs::path &p : files_in(docs_dir(), ".md"))
        text += read_text(p) + "\n";
    return text;
}

// ---- Fenced blocks ------------------------------------------------------------------------

struct fenced_block {
    std::string file;
    int line;
    std::string info;
    std::string body; // every line of the block, each ending in a newline
};

std::vector<fenced_block> fenced_blocks(const fs::path &md)
{
    std::vector<fenced_block> out;
    std::istringstream in(read_text(md));
    std::string line;
    int number = 0;
    fenced_block *open = nullptr;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else {
                out.push_back({md.filename().string(), number, line.substr(3), ""});
                open = &out.back();
            }
            continue;
        }
        if (open)
            open->body += line + "\n";
    }
    EXPECT_EQ(open, nullptr) << md << ": a fenced block is not closed";
    return out;
}

// ---- What the sources look up -------------------------------------------------------------

// The first string literal among the top-level arguments of the call whose opening
// parenthesis is at open; "" when it has none.
std::string first_literal_argument(const std::string &src, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < src.size(); ++i) {
        const char c = src[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0)
                return "";
        } else if (c == '"') {
            const size_t end = src.find('"', i + 1);
            if (end == std::string::npos)
                return "";
            if (depth == 1)
                return src.substr(i + 1, end - i - 1);
            i = end;
        }
    }
    return "";
}

// The member names read from a track document: the name given to every lookup in model/
// and engine/ (the reader's member access, its typed "..._at_" readers, the transport
// section reader, cJSON's own lookups) and every name of a list that a walk over an
// object's members is given.
std::set<std::string> reader_member_names()
{
    std::set<std::string> names;
    const std::regex call(
        R"(\b(\w*member\w*|\w*_at_|read_transport_section|cJSON_GetObjectItem\w*|cJSON_HasObjectItem)\s*\()");
    const std::regex walk(R"(\b\w*members_\s*\([^,;]*,[^,;]*,\s*(\w+)\s*,)");
    const std::regex literal(R"re("(\w+)")re");
    std::vector<fs::path> sources = files_in(repo_root() / "model", ".cpp");
    for (const fs::path &p : files_in(repo_root() / "engine", ".cpp"))
        sources.push_back(p);
    for (const fs::path &p : sources) {
        const std::string src = read_text(p);
        for (auto it = std::sregex_iterator(src.begin(), src.end(), call); it != std::sregex_iterator(); ++it) {
            const size_t open = (size_t)it->position(0) + (size_t)it->length(0) - 1;
            const std::string name = first_literal_argument(src, open);
            if (!name.empty())
                names.insert(name);
        }
        for (auto it = std::sregex_iterator(src.begin(), src.end(), walk); it != std::sregex_iterator(); ++it) {
            const std::regex definition("\\b" + (*it)[1].str() + R"(\s*\[[^\]]*\]\s*=\s*\{([^}]*)\})");
            std::smatch list;
            EXPECT_TRUE(std::regex_search(src, list, definition))
                << p.filename() << ": the names of a member walk, " << (*it)[1] << ", are defined nowhere here";
            const std::string body = list.empty() ? "" : list[1].str();
            for (auto l = std::sregex_iterator(body.begin(), body.end(), literal); l != std::sregex_iterator(); ++l)
                names.insert((*l)[1]);
        }
    }
    return names;
}

// The names of the rows of a script's R: the entries of the rows table in scripting/.
std::set<std::string> r_function_names()
{
    std::set<std::string> names;
    const std::regex row(R"re(\{\s*"(\w+)"\s*,)re");
    for (const fs::path &p : files_in(repo_root() / "scripting", ".cpp")) {
        const std::string src = read_text(p);
        const size_t table = src.find("TQ_TIMELINE_SCRIPT_LANG_LUA_API_[");
        if (table == std::string::npos)
            continue;
        const size_t begin = src.find('{', table);
        const size_t end = src.find("{nullptr", begin);
        if (begin == std::string::npos || end == std::string::npos)
            continue;
        const std::string body = src.substr(begin + 1, end - begin - 1);
        for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it)
            names.insert((*it)[1]);
    }
    return names;
}

// The anchors of a document's headings, as links name them: lower case, blanks as hyphens,
// other punctuation dropped.
std::set<std::string> heading_anchors(const fs::path &md)
{
    std::set<std::string> out;
    std::istringstream in(read_text(md));
    std::string line;
    bool fenced = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0)
            fenced = !fenced;
        if (fenced || line.empty() || line[0] != '#')
            continue;
        std::string anchor;
        for (char c : line.substr(line.find_first_not_of('#')))
            if (std::isalnum((unsigned char)c) || c == '-' || c == '_')
                anchor += (char)std::tolower((unsigned char)c);
            else if (c == ' ' && !anchor.empty())
                anchor += '-';
        out.insert(anchor);
    }
    return out;
}

// Whether the text holds the word, not as part of a longer name.
bool has_word(const std::string &text, const std::string &word)
{
    auto is_name = [](char c) { return std::isalnum((unsigned char)c) || c == '_'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool left = at == 0 || !is_name(text[at - 1]);
        const bool right = at + word.size() >= text.size() || !is_name(text[at + word.size()]);
        if (left && right)
            return true;
    }
    return false;
}

// ---- Playing an example -------------------------------------------------------------------

// Runs from docs/examples while it lives, as the documents tell a host to: script files
// and instruments are named relative to the folder that holds the document.
class in_examples {
public:
    in_examples() : saved_(fs::current_path()) { fs::current_path(examples_dir()); }
    ~in_examples() { fs::current_path(saved_); }
    in_examples(const in_examples &) = delete;
    in_examples &operator=(const in_examples &) = delete;

private:
    fs::path saved_;
};

// A 16-bit PCM WAV: a stereo sine of hz at rate frames per second, seconds long.
std::string sine_wav(double hz, int rate, double seconds)
{
    const uint32_t frames = (uint32_t)(seconds * rate);
    const uint32_t data = frames * 4;
    std::string w;
    auto u32 = [&](uint32_t v) { w.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { w.append(reinterpret_cast<const char *>(&v), 2); };
    w += "RIFF";
    u32(36 + data);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32((uint32_t)rate);
    u32((uint32_t)rate * 4);
    u16(4);
    u16(16);
    w += "data";
    u32(data);
    for (uint32_t i = 0; i < frames; ++i) {
        const int16_t s = (int16_t)std::lround(12000.0 * std::sin(2.0 * M_PI * hz * i / rate));
        u16((uint16_t)s);
        u16((uint16_t)s);
    }
    return w;
}

// What an example host hears and sees, block by block.
struct played {
    std::vector<float> left;
    std::vector<events_note> notes;
    int stopped = 0;

    // RMS of the left channel between two times in seconds.
    double rms(double from, double to) const
    {
        const size_t a = (size_t)(from * kRate), b = std::min(left.size(), (size_t)(to * kRate));
        double sum = 0;
        for (size_t i = a; i < b; ++i)
            sum += (double)left[i] * left[i];
        return b > a ? std::sqrt(sum / (double)(b - a)) : 0.0;
    }
    double peak() const
    {
        float p = 0;
        for (float s : left)
            p = std::max(p, std::fabs(s));
        return p;
    }
    // Notes started by sink s between two engine times in seconds.
    std::vector<events_note> starts(int sink, double from, double to) const
    {
        std::vector<events_note> out;
        for (const events_note &n : notes)
            if (n.on && n.sink == sink && n.time >= from * 1e6 && n.time < to * 1e6)
                out.push_back(n);
        return out;
    }
    // The pitches of the notes sink s of the current track (theme 0) or theme (1) started
    // between two engine times in seconds, in order.
    std::vector<int> pitches(int theme, int sink, double from, double to) const
    {
        std::vector<int> out;
        for (const events_note &n : notes)
            if (n.on && n.theme == theme && n.sink == sink && n.time >= from * 1e6 && n.time < to * 1e6)
                out.push_back((int)std::lround(n.pitch));
        return out;
    }
};

// Plays blocks of an engine that first_start or load_example made, collecting audio and
// notes; before each block, at (block index), the test may act.
template <typename Act>
void play(tembric_engine *engine, played *out, double seconds, Act act)
{
    std::vector<float> left(kBlock), right(kBlock);
    events_note notes[256];
    const int blocks = (int)(seconds * kBlocksPerSecond);
    for (int b = 0; b < blocks; ++b) {
        act(b);
        ASSERT_EQ(first_play_block(engine, left.data(), right.data(), kBlock, kRate), 0) << "block " << b;
        out->left.insert(out->left.end(), left.begin(), left.end());
        const int n = events_poll_notes(engine, notes, 256, &out->stopped);
        out->notes.insert(out->notes.end(), notes, notes + n);
    }
}

void play(tembric_engine *engine, played *out, double seconds)
{
    play(engine, out, seconds, [](int) {});
}

int block_at(double seconds)
{
    return (int)(seconds * kBlocksPerSecond);
}

// An engine at 48 kHz with blocks of 512 frames.
tembric_engine *new_engine()
{
    tembric_engine *engine = tembric_new();
    tembric_set_param_float(engine, -1, tembric_find_param(engine, -1, "sample_rate"), kRate);
    tembric_set_param_int(engine, -1, tembric_find_param(engine, -1, "block_size"), kBlock);
    return engine;
}

// Adds the example document name to engine with its instruments read from their files and
// its audio files made by the test (a sine); the track's id.
int add_example(tembric_engine *engine, const char *name)
{
    const int id = tembric_add_track_from_path(engine, name);
    EXPECT_GE(id, 0) << name;
    for (int k = 0; id >= 0 && k < tembric_get_num_assets(engine, id); ++k) {
        const std::string type = tembric_get_asset_type(engine, id, k);
        const std::string bytes =
            type == "audio" ? sine_wav(440.0, 44100, 3.0) : read_text(tembric_get_asset_uri(engine, id, k));
        EXPECT_EQ(tembric_set_asset_data(engine, id, tembric_get_asset_id(engine, id, k), type.c_str(), bytes.data(),
                                         (int)bytes.size()),
                  0)
            << name << ": asset " << tembric_get_asset_id(engine, id, k);
    }
    return id;
}

// A new engine playing the example document name as the current track; its id in *id.
tembric_engine *load_example(const char *name, int *id)
{
    tembric_engine *engine = new_engine();
    *id = add_example(engine, name);
    EXPECT_EQ(tembric_set_track(engine, *id), 0);
    tembric_start(engine);
    return engine;
}

// The log lines at WARNING and above, for a failure message.
std::vector<std::string> complaints(const test_support::log_capture &log)
{
    std::vector<std::string> out;
    for (const test_support::log_line &l : log.lines())
        if (l.level == "WARNING" || l.level == "ERROR" || l.level == "CRITICAL")
            out.push_back(l.text);
    return out;
}

double channel_amp(tembric_engine *engine, int id, int channel)
{
    double amp = -1;
    EXPECT_EQ(tembric_get_channel_amp(engine, id, channel, &amp), 0);
    return amp;
}

double control_value(tembric_engine *engine, int id, const char *name, int k)
{
    double v[8] = {};
    EXPECT_EQ(tembric_get_control_value_array(engine, id, tembric_find_control(engine, id, name), v, 8), 0);
    return v[k];
}

} // namespace

// ---- The documents and their examples -----------------------------------------------------

TEST(Docs, EveryExampleInTheDocumentsIsAFileThatTheTestsPlay)
{
    std::map<std::string, std::set<std::string>> files; // by extension: the contents
    for (const char *ext : {".json", ".lua", ".c", ".sfz"})
        for (const fs::path &p : files_in(examples_dir(), ext))
            files[ext].insert(read_text(p));
    const std::map<std::string, std::string> kinds = {{"json", ".json"}, {"lua", ".lua"}, {"c", ".c"}, {"sfz", ".sfz"}};
    int quoted = 0;
    for (const fs::path &md : files_in(docs_dir(), ".md")) {
        for (const fenced_block &b : fenced_blocks(md)) {
            const auto kind = kinds.find(b.info);
            if (kind == kinds.end()) {
                // Anything else shown in a fence is plain text: never a document or a script.
                EXPECT_EQ(b.info, "text") << b.file << ":" << b.line << ": fence of unknown kind";
                continue;
            }
            EXPECT_EQ(files[kind->second].count(b.body), 1u)
                << b.file << ":" << b.line << ": this " << b.info << " block is no file under docs/examples";
            ++quoted;
        }
    }
    EXPECT_GT(quoted, 0);

    // Every example is named by the documents, so none is left where no reader finds it,
    // and every script by an example document, which the tests below play.
    const std::string docs = all_docs();
    for (const auto &entry : fs::directory_iterator(examples_dir()))
        EXPECT_NE(docs.find(entry.path().filename().string()), std::string::npos)
            << entry.path().filename() << " is named by no document";
    std::string documents;
    for (const fs::path &p : files_in(examples_dir(), ".json"))
        documents += read_text(p);
    for (const fs::path &p : files_in(examples_dir(), ".lua"))
        EXPECT_NE(documents.find("\"" + p.filename().string() + "\""), std::string::npos)
            << p.filename() << " is the script of no example document";
}

TEST(Docs, EveryLinkBetweenTheDocumentsLeadsSomewhere)
{
    const std::regex link(R"(\]\(([^)#\s]*)(#([^)\s]*))?\))");
    int links = 0;
    for (const fs::path &md : files_in(docs_dir(), ".md")) {
        const std::string text = read_text(md);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
            const std::string path = (*it)[1], anchor = (*it)[3];
            if (path.rfind("http", 0) == 0)
                continue;
            ++links;
            const fs::path target = path.empty() ? md : docs_dir() / path;
            EXPECT_TRUE(fs::exists(target)) << md.filename() << ": " << (*it)[0];
            if (!anchor.empty() && fs::exists(target)) {
                EXPECT_EQ(heading_anchors(target).count(anchor), 1u) << md.filename() << ": " << (*it)[0];
            }
        }
    }
    EXPECT_GT(links, 0);
}

TEST(Docs, EveryMemberTheReaderLooksUpIsDescribed)
{
    const std::set<std::string> names = reader_member_names();
    // The scan must still find the reader's lookups; these are some of them.
    for (const char *known : {"tempi", "performers", "graph", "aux_channels", "lag_mult", "instrument_cursor_mappings",
                              "uri", "velocity", "deep_analysis_data"})
        EXPECT_EQ(names.count(known), 1u) << "the scan of model/ and engine/ no longer finds \"" << known << "\"";
    const std::string docs = read_text(docs_dir() / "track-format.md");
    for (const std::string &name : names)
        EXPECT_TRUE(has_word(docs, name)) << "docs/track-format.md does not describe the member \"" << name << "\"";
}

TEST(Docs, EveryFunctionOfRIsDescribed)
{
    const std::set<std::string> names = r_function_names();
    for (const char *known : {"log_debug", "push_event", "set_snapshot"})
        EXPECT_EQ(names.count(known), 1u) << "the scan of the rows table no longer finds R." << known;
    const std::string docs = read_text(docs_dir() / "scripting.md");
    for (const std::string &name : names)
        EXPECT_TRUE(has_word(docs, "R." + name)) << "docs/scripting.md does not describe R." << name;
}

// ---- The examples play as their documents say ---------------------------------------------

// The walk-through: four performers loop their 8 beats (4 s at 120 BPM), the stinger plays
// once on the beat after the host asks, and the "intensity" control fades the lead and the
// bass out over its lag.
TEST(DocsExamples, FirstTrackLoopsPlaysItsStingerAndFollowsItsControl)
{
    test_support::log_capture log;
    in_examples here;
    int id = -1;
    tembric_engine *engine = first_start(&id);
    ASSERT_NE(engine, nullptr);
    played p;
    std::map<int, double> lead_amp;
    play(engine, &p, 12.0, [&](int b) {
        if (b == block_at(2.0)) {
            EXPECT_EQ(first_hit(engine, id), 0);
        }
        if (b == block_at(5.0)) {
            EXPECT_EQ(first_set_intensity(engine, id, 0.0), 0);
        }
        for (double t : {4.9, 6.0, 7.5})
            if (b == block_at(t))
                lead_amp[b] = channel_amp(engine, id, 0);
    });

    // Notes sound from the start, at a level below full scale.
    EXPECT_GT(p.rms(0.1, 1.9), 0.05);
    EXPECT_LT(p.peak(), 1.0);
    // Sinks are made in performer order: lead 0, bass 1, drums 2, hit 3. The lead plays its
    // seven notes on whole beats, and again from the top after the loop.
    const auto first = p.starts(0, 0.0, 3.99), second = p.starts(0, 3.99, 7.99);
    ASSERT_EQ(first.size(), 7u);
    ASSERT_EQ(second.size(), 7u);
    for (size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(first[k].beat % 1000000, 0) << k;
        EXPECT_NEAR((double)(second[k].time - first[k].time), 4e6, 2e4) << k;
    }
    // The stinger's chord plays once, on the beat after the call (2.0 s), and never loops.
    EXPECT_TRUE(p.starts(3, 0.0, 1.99).empty());
    const auto hit = p.starts(3, 1.99, 12.0);
    ASSERT_EQ(hit.size(), 3u);
    for (const events_note &n : hit)
        EXPECT_NEAR((double)n.time, 2e6, 2e4);
    // The control moves from 1 to 0 over 2 s (lag 0.5); the drums play on.
    EXPECT_DOUBLE_EQ(lead_amp[block_at(4.9)], 1.0);
    EXPECT_GT(lead_amp[block_at(6.0)], 0.2);
    EXPECT_LT(lead_amp[block_at(6.0)], 0.8);
    EXPECT_DOUBLE_EQ(lead_amp[block_at(7.5)], 0.0);
    EXPECT_DOUBLE_EQ(channel_amp(engine, id, 1), 0.0);
    EXPECT_EQ(p.starts(2, 8.0, 12.0).size(), 8u);
    EXPECT_GT(p.rms(8.0, 12.0), 0.01);
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
    tembric_free(engine);
}

// The events document's host code: the tempo, a muted performer and a stop, pushed into the
// first track; the notes read back with their "hii" prefix.
TEST(DocsExamples, EventsHostPushesAndPolls)
{
    test_support::log_capture log;
    in_examples here;
    int id = -1;
    tembric_engine *engine = first_start(&id);
    ASSERT_NE(engine, nullptr);
    played p;
    double bpm_before = 0, bpm_after = 0;
    play(engine, &p, 9.0, [&](int b) {
        const int bpm = tembric_find_param(engine, id, "bpm");
        if (b == block_at(1.0)) {
            tembric_get_param_float(engine, id, bpm, &bpm_before);
            EXPECT_GT(events_set_bpm(engine, id, 90.0), 0);
        }
        if (b == block_at(1.0) + 2)
            tembric_get_param_float(engine, id, bpm, &bpm_after);
        if (b == block_at(3.0)) {
            EXPECT_GT(events_mute_performer(engine, id, 0, 1), 0);
        }
        if (b == block_at(5.0)) {
            EXPECT_GT(events_mute_performer(engine, id, 0, 0), 0);
        }
        if (b == block_at(8.0)) {
            EXPECT_GT(events_stop(engine, "tr", 0), 0);
        }
    });
    EXPECT_DOUBLE_EQ(bpm_before, 120.0);
    EXPECT_DOUBLE_EQ(bpm_after, 90.0);
    // The lead (sink 0) falls silent while its lane is muted; the drums (sink 2) go on.
    EXPECT_FALSE(p.starts(0, 2.0, 3.0).empty());
    EXPECT_TRUE(p.starts(0, 3.05, 5.0).empty());
    EXPECT_FALSE(p.starts(2, 3.05, 5.0).empty());
    EXPECT_FALSE(p.starts(0, 5.05, 8.0).empty());
    // The stop reaches the host, and nothing starts after it.
    EXPECT_EQ(p.stopped, 1);
    EXPECT_TRUE(p.starts(2, 8.05, 9.0).empty());
    for (const events_note &n : p.starts(0, 0.0, 3.0))
        EXPECT_EQ(n.beat % 1000000, 0);
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
    tembric_free(engine);
}

// The mixer: channel volumes in decibels, and a plate reverb on an aux channel fed by two
// sends that rings on after the notes end (at 2 s; nothing loops).
TEST(DocsExamples, MixerSendsRingOnThePlate)
{
    test_support::log_capture log;
    in_examples here;
    double tail[2] = {0, 0};
    for (int with_plate = 0; with_plate < 2; ++with_plate) {
        int id = -1;
        tembric_engine *engine = load_example("mixer.json", &id);
        EXPECT_NEAR(channel_amp(engine, id, 0), std::pow(10.0, -6.0 / 20), 1e-4);
        EXPECT_NEAR(channel_amp(engine, id, 2), std::pow(10.0, -2.0 / 20), 1e-4);
        // Channels count the regular ones first: the plate is channel 3.
        if (!with_plate) {
            EXPECT_EQ(tembric_set_channel_amp(engine, id, 3, 0.0), 0);
        }
        played p;
        play(engine, &p, 5.0);
        EXPECT_GT(p.rms(0.2, 1.8), 0.01);
        EXPECT_LT(p.peak(), 1.0);
        tail[with_plate] = p.rms(3.5, 5.0);
        tembric_free(engine);
    }
    EXPECT_GT(tail[1], 4 * tail[0] + 1e-4) << tail[0] << " " << tail[1];
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
}

// States and snapshots move the controls through their lags; the control script turns the
// values into channel amps and mutes the lead's lane while "danger" is above one half.
TEST(DocsExamples, StatesAndSnapshotsMoveTheControls)
{
    test_support::log_capture log;
    in_examples here;
    int id = -1;
    tembric_engine *engine = load_example("states.json", &id);
    // on_ready ran for both controls when the track was added.
    EXPECT_TRUE(log.contains("\"control\"\t0\t\"mix\"\t0.8\t0.5"));
    EXPECT_TRUE(log.contains("\"control\"\t1\t\"danger\"\t0"));
    played p;
    std::map<double, std::vector<double>> seen; // time: mix 1, mix 2, danger, amp 0, amp 1
    auto sample = [&](double t) {
        seen[t] = {control_value(engine, id, "mix", 0), control_value(engine, id, "mix", 1),
                   control_value(engine, id, "danger", 0), channel_amp(engine, id, 0), channel_amp(engine, id, 1)};
    };
    play(engine, &p, 10.0, [&](int b) {
        for (double t : {0.9, 1.5, 3.9, 7.0, 9.9})
            if (b == block_at(t))
                sample(t);
        if (b == block_at(1.0)) {
            EXPECT_EQ(tembric_set_state(engine, id, tembric_find_state(engine, id, "Calm"), -1.0), 0);
        }
        if (b == block_at(4.0)) {
            EXPECT_EQ(tembric_set_snapshot(engine, id, tembric_find_snapshot(engine, id, "Boss"), 1.0), 0);
        }
        if (b == block_at(8.0)) {
            EXPECT_EQ(tembric_set_state(engine, id, tembric_find_state(engine, id, "Louder"), 1.0), 0);
        }
    });
    // The document's values, already applied by the script (an amp is a 32-bit float).
    const std::vector<double> initial = {0.8, 0.5, 0.0, 0.8, 0.5};
    for (size_t k = 0; k < initial.size(); ++k)
        EXPECT_NEAR(seen[0.9][k], initial[k], 1e-6) << k;
    // "Calm" with its own lag multiplier (2): still on its way half a second later.
    EXPECT_LT(seen[1.5][0], 0.8);
    EXPECT_GT(seen[1.5][0], 0.2);
    EXPECT_NEAR(seen[3.9][0], 0.2, 1e-9);
    EXPECT_NEAR(seen[3.9][1], 0.6, 1e-9);
    EXPECT_NEAR(seen[3.9][3], 0.2, 1e-6);
    // "Boss": "Fight" and "Alarm" together; the lead's lane is muted once danger passes 0.5.
    EXPECT_NEAR(seen[7.0][0], 1.0, 1e-9);
    EXPECT_NEAR(seen[7.0][1], 0.3, 1e-9);
    EXPECT_NEAR(seen[7.0][2], 1.0, 1e-9);
    EXPECT_FALSE(p.starts(1, 0.0, 4.0).empty());
    EXPECT_TRUE(p.starts(1, 6.0, 10.0).empty());
    EXPECT_FALSE(p.starts(0, 6.0, 10.0).empty());
    // "Louder" adds 0.25 to where the values stand, within 0..1.
    EXPECT_NEAR(seen[9.9][0], 1.0, 1e-9);
    EXPECT_NEAR(seen[9.9][1], 0.55, 1e-9);
    // "mix" may be reset (a parameter with "reset"), "danger" not.
    EXPECT_EQ(tembric_reset_control(engine, id, tembric_find_control(engine, id, "mix")), 0);
    EXPECT_NEAR(control_value(engine, id, "mix", 0), 0.8, 1e-9);
    EXPECT_EQ(tembric_reset_control(engine, id, tembric_find_control(engine, id, "danger")), TEMBRIC_ERR_UNSUPPORTED);
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
    tembric_free(engine);
}

// An audio file on a file player: resampled from 44.1 kHz, at the media item's volume,
// looping the first marker's region (0 to 2 s) past the end of the 3 s file.
TEST(DocsExamples, AudioFileLoopsOnItsPlayer)
{
    test_support::log_capture log;
    in_examples here;
    for (int quality : {0, 1}) {
        tembric_engine *engine = new_engine();
        const int id = tembric_add_track_from_path(engine, "audio_file.json");
        ASSERT_GE(id, 0);
        // The converter is chosen when the file arrives.
        EXPECT_EQ(tembric_set_param_int(engine, id, tembric_find_param(engine, id, "resample_quality"), quality), 0);
        const std::string wav = sine_wav(440.0, 44100, 3.0);
        ASSERT_EQ(tembric_set_asset_data(engine, id, "loop", "audio", wav.data(), (int)wav.size()), 0);
        ASSERT_EQ(tembric_set_track(engine, id), 0);
        tembric_start(engine);
        played p;
        play(engine, &p, 6.0);
        // 12000 / 32768 at -6 dB, as a sine's RMS.
        const double expected = 12000.0 / 32768.0 * std::pow(10.0, -6.0 / 20) / std::sqrt(2.0);
        EXPECT_NEAR(p.rms(0.3, 1.9), expected, expected * 0.05) << quality;
        // After the file's end (3 s) the loop goes on; the second after each wrap also
        // plays the audio that follows the loop end, fading out, on top.
        EXPECT_GT(p.rms(3.3, 5.9), expected * 0.9) << quality;
        EXPECT_LT(p.rms(3.3, 5.9), expected * 1.5) << quality;
        // 440 Hz at 48 kHz: zero crossings going up over one second.
        int ups = 0;
        for (size_t i = (size_t)(0.5 * kRate); i < (size_t)(1.5 * kRate); ++i)
            ups += p.left[i - 1] < 0 && p.left[i] >= 0;
        EXPECT_NEAR(ups, 440, 2) << quality;
        tembric_free(engine);
    }
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
}

// The three scripts: the marker's function checks the music objects, the script sink
// echoes every note an octave up "delay" microbeats later, and the process script halves
// that delay at its second bar line through the sink's declared parameter.
TEST(DocsExamples, ScriptsEchoScheduleAndCheckObjects)
{
    test_support::log_capture log;
    in_examples here;
    int id = -1;
    tembric_engine *engine = load_example("scripts.json", &id);
    played p;
    play(engine, &p, 10.0);
    EXPECT_TRUE(log.contains("\"objects checked on track\"\t" + std::to_string(id)));
    // One call per bar line: the fifth line is at beat 16 (8 s).
    EXPECT_TRUE(log.contains("\"bar\"\t1\t\"at\"\t0"));
    EXPECT_TRUE(log.contains("\"bar\"\t5\t\"at\"\t16000000"));
    // Every written note (on a whole beat) has its echo an octave up: half a beat later in
    // the first bar, a quarter of a beat later from the second bar line (2 s) on.
    const auto notes = p.starts(0, 0.0, 10.0);
    int written = 0, half = 0, quarter = 0;
    for (const events_note &n : notes) {
        if (n.beat % 1000000 == 0 && n.pitch < 70) {
            ++written;
            continue;
        }
        EXPECT_GE(n.pitch, 72.0f);
        EXPECT_EQ(n.beat % 1000000, n.time < 2e6 ? 500000 : 250000) << n.time;
        (n.time < 2e6 ? half : quarter)++;
    }
    EXPECT_GE(written, 19);
    EXPECT_EQ(half, 4);
    EXPECT_GE(quarter, 15);
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
    tembric_free(engine);
}

// keys.json writes its tune in A minor, then in F major, and every note sounds as written.
// first_track.json, written in C major without key entries, follows it as the theme: its
// lead and bass sound in the track's key, its drums (a percussion performer) keep their keys.
// A transposition through "ctranspose" then moves every pitched part and leaves the drums.
TEST(DocsExamples, KeysSoundAsWrittenAndAThemeFollowsThem)
{
    test_support::log_capture log;
    in_examples here;
    tembric_engine *engine = new_engine();
    const int track = add_example(engine, "keys.json");
    const int theme = add_example(engine, "first_track.json");
    ASSERT_EQ(tembric_set_track(engine, track), 0);
    ASSERT_EQ(tembric_set_theme(engine, theme), 0);
    tembric_start(engine);
    played p;
    // Both loop 8 beats (4 s); a whole tone up from the third round on.
    play(engine, &p, 12.0, [&](int b) {
        if (b == block_at(7.8)) {
            EXPECT_GT(events_transpose(engine, track, 0, 2.0), 0);
            for (int sink = 0; sink < 3; ++sink) // the theme's lead, bass and drums
                EXPECT_GT(events_transpose(engine, theme, sink, 2.0), 0);
        }
    });
    const std::vector<int> tune = {69, 72, 76, 68, 65, 69, 72, 70}; // as keys.json writes it
    // The theme's C5 E5 G5 E5 | D5 F5 G5 and C3 F3 | G3 C3 in A minor from A3, then in F
    // major from F3.
    const std::vector<int> lead = {69, 72, 76, 72, 67, 70, 72};
    const std::vector<int> bass = {45, 50, 48, 41};
    const std::vector<int> drums = {36, 42, 36, 42, 36, 42, 36, 42};
    auto up = [](std::vector<int> v, int by) {
        for (int &x : v)
            x += by;
        return v;
    };
    for (double round : {0.0, 4.0, 8.0}) {
        SCOPED_TRACE(round);
        const int by = round < 8.0 ? 0 : 2;
        const double from = round - 0.1, to = round + 3.9;
        EXPECT_EQ(p.pitches(0, 0, from, to), up(tune, by));
        EXPECT_EQ(p.pitches(1, 0, from, to), up(lead, by));
        EXPECT_EQ(p.pitches(1, 1, from, to), up(bass, by));
        EXPECT_EQ(p.pitches(1, 2, from, to), drums);
    }
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
    tembric_free(engine);
}

// cut.json: the marker's pushed "/audio/ch/amp" messages silence the pad as beat 2 sounds and
// bring it back as beat 3 sounds, on every pass of the loop. The same cut made by the script
// at once (its cut_now, called at beat 2 through "/lua") is heard a lookahead early.
TEST(DocsExamples, ALevelPushedWithTheNotesChangesOnTheBeat)
{
    test_support::log_capture log;
    in_examples here;
    // Beat b (0.5 s each) sounds the lookahead (100 ms) less one block after its time.
    const double late = 0.1 - (double)kBlock / kRate;
    int id = -1;
    tembric_engine *engine = load_example("cut.json", &id);
    played timed;
    play(engine, &timed, 6.0);
    tembric_free(engine);
    for (double pass : {0.0, 4.0}) {
        // The level changes at the start of the block that holds the beat's first frame.
        const double two = pass + 1.0 + late, three = pass + 1.5 + late;
        EXPECT_GT(timed.rms(two - 0.05, two - 0.012), 0.01) << pass;
        EXPECT_LT(timed.rms(two, three - 0.012), 1e-5) << pass;
        EXPECT_GT(timed.rms(three, three + 0.1), 0.01) << pass;
    }

    engine = load_example("cut.json", &id);
    tembric_osc_value v[2] = {};
    v[0].s.data = "cut";
    v[0].s.len = 3;
    v[1].s.data = "cut_now";
    v[1].s.len = 7;
    ASSERT_GT(events_send(engine, id, 2000000, "/lua", "ss", v), 0);
    played at_once;
    play(engine, &at_once, 1.5);
    const double two = 1.0 + late;
    EXPECT_GT(at_once.rms(two - 0.2, two - 0.1), 0.01);
    EXPECT_LT(at_once.rms(two - 0.08, two), 1e-5);
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
    tembric_free(engine);
}

// A lag multiplier of 0 moves a control to its target in one step, whatever its lag.
TEST(DocsExamples, ALagMultiplierOfZeroMovesAtOnce)
{
    test_support::log_capture log;
    in_examples here;
    int id = -1;
    tembric_engine *engine = load_example("states.json", &id);
    played p;
    play(engine, &p, 0.5);
    ASSERT_EQ(tembric_set_state(engine, id, tembric_find_state(engine, id, "Calm"), 0.0), 0);
    play(engine, &p, 2.0 / kBlocksPerSecond);
    EXPECT_NEAR(control_value(engine, id, "mix", 0), 0.2, 1e-9);
    EXPECT_NEAR(control_value(engine, id, "mix", 1), 0.6, 1e-9);
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
    tembric_free(engine);
}

// A fade's level stays with the track: the level music, faded out with stop, comes back
// silent when it is set again, and heard after a fade to 1 before its start (the example's
// fade_bring_back) or after it, or after its reset.
TEST(DocsExamples, AFadedTrackComesBackWithAFadeInOrAReset)
{
    test_support::log_capture log;
    in_examples here;
    enum { kFadeThenStart, kStartThenFade, kReset, kNothing };
    for (int way : {kFadeThenStart, kStartThenFade, kReset, kNothing}) {
        SCOPED_TRACE(way);
        tembric_engine *engine = new_engine();
        const int level = fade_load_track(engine, "parts.json");
        const int menu = fade_load_track(engine, "first_track.json");
        ASSERT_GE(level, 0);
        ASSERT_GE(menu, 0);
        ASSERT_EQ(tembric_set_track(engine, level), 0);
        tembric_start(engine);
        EXPECT_GT(fade_play(engine, 2.0), 0.05f);
        ASSERT_EQ(tembric_track_fade(engine, 0.0f, 0, 1000000, true), 0);
        EXPECT_EQ(fade_play(engine, 2.0), 0.0f);
        ASSERT_EQ(tembric_set_track(engine, menu), 0);
        tembric_start(engine);
        EXPECT_GT(fade_play(engine, 1.0), 0.05f);
        switch (way) {
        case kFadeThenStart: ASSERT_EQ(fade_bring_back(engine, level), 0); break;
        case kStartThenFade:
            ASSERT_EQ(tembric_set_track(engine, level), 0);
            tembric_start(engine);
            ASSERT_EQ(tembric_track_fade(engine, 1.0f, 0, 0, false), 0);
            break;
        case kReset: ASSERT_EQ(tembric_reset_track(engine, level), 0); [[fallthrough]];
        default: ASSERT_EQ(tembric_set_track(engine, level), 0); tembric_start(engine);
        }
        const float back = fade_play(engine, 2.0);
        if (way == kNothing) {
            EXPECT_EQ(back, 0.0f) << "set again, it keeps the level of its last fade";
        } else {
            EXPECT_GT(back, 0.05f);
        }
        tembric_free(engine);
    }
    EXPECT_TRUE(complaints(log).empty()) << complaints(log)[0];
}
