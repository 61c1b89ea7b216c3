// The shipped demo, one part at a time, through the public header the way the demo host
// plays it: each performer alone (the other channels and the other role silenced) must
// sound the notes its document writes, and the theme must be heard beside the track.
// What is expected comes from the documents themselves (items, tempi, instrumentation);
// what is heard is measured from the rendered audio.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tembric.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr double kLookahead = 0.1; // seconds

std::string demo_dir()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../../examples/demo";
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---- What the documents write ----------------------------------------------------------------

struct written_note {
    double start, end; // beats
    int pitch;
};

// A performer's notes, and the channel that plays them.
struct part {
    std::string performer;
    int channel = -1; // index in the document's "audio" "channels"
    std::vector<written_note> notes;
};

struct json_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

json_ptr read_document(const std::string &name)
{
    json_ptr doc(cJSON_Parse(read_text(demo_dir() + "/" + name).c_str()));
    EXPECT_NE(doc, nullptr) << name;
    return doc;
}

const cJSON *member(const cJSON *o, const char *key)
{
    return cJSON_GetObjectItemCaseSensitive(o, key);
}

std::string text_of(const cJSON *o, const char *key)
{
    const cJSON *v = member(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

double number_of(const cJSON *o, const char *key)
{
    const cJSON *v = member(o, key);
    return cJSON_IsNumber(v) ? v->valuedouble : 0.0;
}

bool lists(const cJSON *array, const std::string &text)
{
    const cJSON *x;
    cJSON_ArrayForEach(x, array)
    {
        if (cJSON_IsString(x) && text == x->valuestring)
            return true;
    }
    return false;
}

// A performer of a document with its notes (in beats) and its channel.
part part_of(const std::string &document, const std::string &performer)
{
    part p;
    p.performer = performer;
    json_ptr doc = read_document(document);
    const cJSON *x;
    int index = 0;
    cJSON_ArrayForEach(x, member(member(doc.get(), "audio"), "channels"))
    {
        if (lists(member(x, "performers"), performer))
            p.channel = index;
        ++index;
    }
    const cJSON *sequences = nullptr;
    cJSON_ArrayForEach(x, member(doc.get(), "performers"))
    {
        if (text_of(x, "id") == performer)
            sequences = member(x, "sequences");
    }
    cJSON_ArrayForEach(x, member(doc.get(), "sequences"))
    {
        if (!lists(sequences, text_of(x, "id")))
            continue;
        const double base = number_of(x, "offset") / 1e6;
        const cJSON *item;
        cJSON_ArrayForEach(item, member(x, "items"))
        {
            const double at = base + number_of(item, "offset") / 1e6;
            p.notes.push_back({at, at + number_of(item, "duration") / 1e6, (int)number_of(item, "pitch")});
        }
    }
    return p;
}

// Seconds at a beat by the track's tempo map (the theme follows the track's transport).
double seconds_at(double beat)
{
    json_ptr doc = read_document("track.json");
    std::vector<std::pair<double, double>> tempi; // beat, beats per second
    const cJSON *t;
    cJSON_ArrayForEach(t, member(doc.get(), "tempi"))
    {
        tempi.push_back({cJSON_GetArrayItem(t, 0)->valuedouble / 1e6, cJSON_GetArrayItem(t, 1)->valuedouble / 1e6});
    }
    double s = 0.0;
    for (size_t k = 0; k < tempi.size() && tempi[k].first < beat; ++k) {
        const double until = k + 1 < tempi.size() ? std::min(beat, tempi[k + 1].first) : beat;
        s += (until - tempi[k].first) / tempi[k].second;
    }
    return s;
}

// ---- What the engine plays -------------------------------------------------------------------

struct engine_deleter {
    void operator()(tembric_engine *e) const { tembric_free(e); }
};

void set_engine_param(tembric_engine *e, const char *name, double value)
{
    const int i = tembric_find_param(e, -1, name);
    ASSERT_GE(i, 0) << name;
    const int r = tembric_get_param_type(e, -1, i) == 2 ? tembric_set_param_float(e, -1, i, value)
                                                        : tembric_set_param_int(e, -1, i, (int64_t)value);
    ASSERT_EQ(r, 0) << name;
}

int add_document(tembric_engine *e, const char *name)
{
    const std::string dir = demo_dir();
    const int id = tembric_add_track_from_path(e, (dir + "/" + name).c_str());
    EXPECT_GE(id, 0) << name;
    for (int i = 0; id >= 0 && i < tembric_get_num_assets(e, id); ++i) {
        const std::string data = read_text(dir + "/" + tembric_get_asset_uri(e, id, i));
        EXPECT_EQ(tembric_set_asset_data(e, id, tembric_get_asset_id(e, id, i), tembric_get_asset_type(e, id, i),
                                         data.data(), (int)data.size()),
                  0);
    }
    return id;
}

// The demo as the demo host plays it (track and theme), with only one channel of one
// document left sounding (channel -1: all of that document's); the two sides mixed to mono.
std::vector<float> render_alone(const std::string &document, int channel, double seconds)
{
    std::unique_ptr<tembric_engine, engine_deleter> e(tembric_new());
    set_engine_param(e.get(), "sample_rate", kRate);
    set_engine_param(e.get(), "block_size", kBlock);
    set_engine_param(e.get(), "lookahead", kLookahead * 1e6);
    const int track = add_document(e.get(), "track.json");
    const int theme = add_document(e.get(), "theme.json");
    EXPECT_EQ(tembric_set_track(e.get(), track), 0);
    EXPECT_EQ(tembric_set_theme(e.get(), theme), 0);
    for (int id : {track, theme}) {
        const bool mine = (id == track) == (document == "track.json");
        // The amps kept are the documents' own (their channel volumes).
        for (int c = 0; tembric_get_channel_amp(e.get(), id, c, nullptr) == 0; ++c) {
            if (!mine || (channel >= 0 && c != channel)) {
                EXPECT_EQ(tembric_set_channel_amp(e.get(), id, c, 0.0), 0);
            }
        }
    }
    tembric_start(e.get());
    const long total = (long)(seconds * kRate);
    std::vector<float> out((size_t)total);
    std::vector<float> block(kBlock * 2);
    for (long done = 0; done < total; done += kBlock) {
        EXPECT_GE(tembric_process(e.get(), (int64_t)((double)done * 1e6 / kRate)), 0);
        EXPECT_EQ(tembric_render_interleaved(e.get(), kBlock, 2, block.data(), kRate), 0);
        for (int i = 0; i < kBlock && done + i < total; ++i)
            out[(size_t)(done + i)] = 0.5f * (block[2 * i] + block[2 * i + 1]);
    }
    return out;
}

double rms_dbfs(const std::vector<float> &x)
{
    double sum = 0.0;
    for (float v : x)
        sum += (double)v * v;
    return 10.0 * std::log10(sum / (double)x.size() + 1e-30);
}

// ---- Fundamentals --------------------------------------------------------------------------

void fft(std::vector<std::complex<double>> &a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / (double)len);
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1.0;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

struct peak {
    double hz, level;
};

// Spectral peaks of the span (Hann window, zero-padded, interpolated on the log level), at
// most 35 dB under the strongest (above the window's side lobes), between 25 Hz and 5 kHz.
std::vector<peak> peaks_of(const std::vector<float> &x, size_t from, size_t to)
{
    const size_t len = to - from;
    size_t n = 1;
    while (n < 2 * len)
        n <<= 1;
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < len; ++i)
        a[i] = x[from + i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * (double)i / (double)(len - 1)));
    fft(a);
    std::vector<double> db(n / 2);
    double top = -1e9;
    for (size_t k = 0; k < n / 2; ++k)
        top = std::max(top, db[k] = 20.0 * std::log10(std::abs(a[k]) + 1e-20));
    std::vector<peak> out;
    const double bin = (double)kRate / (double)n;
    for (size_t k = 1; k + 1 < n / 2; ++k) {
        const double hz = (double)k * bin;
        if (hz < 25.0 || hz > 5000.0 || db[k] < top - 35.0 || db[k] <= db[k - 1] || db[k] < db[k + 1])
            continue;
        const double l = db[k - 1], c = db[k], r = db[k + 1];
        const double d = 0.5 * (l - r) / (l - 2.0 * c + r);
        out.push_back({(k + (std::isfinite(d) ? d : 0.0)) * bin, c - top});
    }
    return out;
}

double midi_of(double hz)
{
    return 69.0 + 12.0 * std::log2(hz / 440.0);
}

// The fundamentals of the count strongest harmonic series among the peaks: each round takes
// the peak whose series (its own level, then the nearest peak to each harmonic, weighted
// 1/h) sounds strongest, and removes that series.
std::vector<double> fundamentals(std::vector<peak> peaks, size_t count)
{
    const auto near = [](double a, double b) { return std::fabs(a / b - 1.0) < 0.012; };
    const auto amp = [](const peak &q) { return std::pow(10.0, q.level / 20.0); };
    std::vector<double> out;
    while (out.size() < count && !peaks.empty()) {
        double best = -1.0, best_hz = 0.0;
        for (const peak &f : peaks) {
            double s = amp(f);
            for (int h = 2; h <= 12; ++h) {
                double a = 0.0;
                for (const peak &q : peaks)
                    if (near(q.hz, h * f.hz))
                        a = std::max(a, amp(q));
                s += a / h;
            }
            if (s > best) {
                best = s;
                best_hz = f.hz;
            }
        }
        out.push_back(midi_of(best_hz));
        std::erase_if(peaks, [&](const peak &q) {
            const double h = std::round(q.hz / best_hz);
            return h >= 1.0 && near(q.hz, h * best_hz);
        });
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A span of one loop in which the same written notes sound, with their pitches.
struct span {
    double from, to; // beats
    std::vector<int> pitches;
};

// The spans between note boundaries; only the inner part of each (after attack and before
// release, as given) is measured.
std::vector<span> spans_of(const part &p, int shift)
{
    std::vector<double> edges;
    for (const written_note &n : p.notes) {
        edges.push_back(n.start);
        edges.push_back(n.end);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<span> out;
    for (size_t k = 0; k + 1 < edges.size(); ++k) {
        span s{edges[k], edges[k + 1], {}};
        for (const written_note &n : p.notes)
            if (n.start <= s.from && n.end >= s.to)
                s.pitches.push_back(n.pitch + shift);
        std::sort(s.pitches.begin(), s.pitches.end());
        if (!s.pitches.empty())
            out.push_back(s);
    }
    return out;
}

std::string list(const std::vector<double> &v)
{
    std::string s;
    char buf[32];
    for (double x : v) {
        snprintf(buf, sizeof buf, "%s%.2f", s.empty() ? "" : " ", x);
        s += buf;
    }
    return s;
}

struct part_case {
    const char *document, *performer;
    int shift;         // what the performer's own script adds to every pitch
    double settle;     // seconds after a note's start before it is measured (its attack)
    double max_length; // seconds measured at most
};

void PrintTo(const part_case &c, std::ostream *os)
{
    *os << c.document << " " << c.performer;
}

class DemoParts : public ::testing::TestWithParam<part_case> {};

TEST_P(DemoParts, SoundWhatTheDocumentsWrite)
{
    const part_case &pc = GetParam();
    const part p = part_of(pc.document, pc.performer);
    ASSERT_GE(p.channel, 0) << pc.performer;
    ASSERT_FALSE(p.notes.empty()) << pc.performer;

    // One loop of the track's transport (16 beats), and the theme's notes at the same beats.
    const double loop = seconds_at(16.0);
    const std::vector<float> audio = render_alone(pc.document, p.channel, loop + 0.5);
    // Events sound one lookahead less one block after their time.
    const double latency = kLookahead - (double)kBlock / kRate;
    const std::vector<span> spans = spans_of(p, pc.shift);
    for (const span &s : spans) {
        const double from = seconds_at(s.from) + pc.settle;
        const double to = std::min(seconds_at(s.to) - 0.02, from + pc.max_length);
        ASSERT_GT(to - from, 0.08) << pc.performer << " at beat " << s.from << " is too short to measure";
        const size_t a = (size_t)((from + latency) * kRate), b = (size_t)((to + latency) * kRate);
        ASSERT_LE(b, audio.size());
        const std::vector<double> heard = fundamentals(peaks_of(audio, a, b), s.pitches.size());
        std::vector<double> wrote(s.pitches.begin(), s.pitches.end());
        bool same = heard.size() == wrote.size();
        for (size_t k = 0; same && k < wrote.size(); ++k)
            same = std::fabs(heard[k] - wrote[k]) < 0.35;
        EXPECT_TRUE(same) << pc.performer << " at beat " << s.from << ": wrote " << list(wrote) << ", heard "
                          << list(heard);
    }
    EXPECT_FALSE(spans.empty()) << pc.performer;
}

// The performers of the demo: the track's lead and bass play through note blocks, its
// arpeggio through a script that plays every note an octave up; the theme's pad follows the
// track's key.
INSTANTIATE_TEST_SUITE_P(Demo, DemoParts,
                         ::testing::Values(part_case{"track.json", "lead", 0, 0.06, 0.5},
                                           part_case{"track.json", "bass", 0, 0.15, 1.0},
                                           part_case{"track.json", "arp", 12, 0.03, 0.5},
                                           part_case{"theme.json", "pad", 0, 1.5, 1.0}),
                         [](const auto &info) { return std::string(info.param.performer); });

// The theme (a slow pad) sits under the track, yet clearly heard: less than 10 dB under it.
TEST(DemoMix, ThemeIsHeardBesideTheTrack)
{
    const double loop = seconds_at(16.0);
    const double track = rms_dbfs(render_alone("track.json", -1, loop));
    const double theme = rms_dbfs(render_alone("theme.json", -1, loop));
    EXPECT_GT(theme, track - 10.0) << "track " << track << " dBFS, theme " << theme << " dBFS";
    EXPECT_LT(theme, track) << "track " << track << " dBFS, theme " << theme << " dBFS";
}

} // namespace
