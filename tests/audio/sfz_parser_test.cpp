#include "audio/sfz_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/sfz_fixture_util.h"
#include "foundation/status.h"
#include "tests/support.h"

namespace {

using test_support::log_capture;

// prefix + n + suffix (built by appending: g++ 12 warns falsely on "literal" + std::string).
std::string named(const char *prefix, long n, const char *suffix = "")
{
    std::string s(prefix);
    s += std::to_string(n);
    s += suffix;
    return s;
}

struct Parsed {
    tq_sfz_parse_result r{};
    Parsed(const std::string &text, const char *dir = "/base")
    {
        EXPECT_EQ(tq_sfz_parse(text.data(), text.size(), dir, &r), 0);
    }
    ~Parsed() { tq_sfz_parse_result_free(&r); }
    const tq_sfz_region_def &at(uint32_t i) const { return r.regions[i]; }
    std::string path(uint32_t i) const { return tq_sfz_region_path(&r, &r.regions[i]); }
};

TEST(SfzParser, HeadersInheritAndOverride)
{
    Parsed p(
        "<control> default_path=samples\\piano/\n"
        "<global> volume=-3 ampeg_release=0.5\n"
        "<group> pan=20 lovel=10\n"
        "<region> sample=a.wav volume=-1 key=c4\n"
        "<region> sample=sub\\b c.wav lokey=c#4 hikey=eb4 trigger=release\n"
        "<group> tune=5\n"
        "<region> sample=*saw loop_mode=loop_sustain loop_start=10 loop_end=20 offset=3 end=99\n"
        "<global>\n"
        "<region> sample=/abs/d.wav seq_length=3 seq_position=2 group=4 off_by=5\n");
    ASSERT_EQ(p.r.count, 4u);
    const tq_sfz_region_def &a = p.at(0), &b = p.at(1), &c = p.at(2), &d = p.at(3);
    EXPECT_EQ(p.path(0), "/base/samples/piano/a.wav");
    EXPECT_FLOAT_EQ(a.volume, -1.0f);
    EXPECT_FLOAT_EQ(a.pan, 20.0f);
    EXPECT_FLOAT_EQ(a.ampeg_release, 0.5f);
    EXPECT_EQ(a.lovel, 10);
    EXPECT_EQ(a.lokey, 60);
    EXPECT_EQ(a.hikey, 60);
    EXPECT_EQ(a.pitch_keycenter, 60);
    EXPECT_EQ(p.path(1), "/base/samples/piano/sub/b c.wav"); // spaces and backslashes
    EXPECT_EQ(b.lokey, 61);
    EXPECT_EQ(b.hikey, 63);
    EXPECT_FLOAT_EQ(b.volume, -3.0f);
    EXPECT_EQ(b.trigger, TQ_SFZ_TRIGGER_RELEASE);
    EXPECT_EQ(c.generator, TQ_SFZ_GEN_SAW);
    EXPECT_FLOAT_EQ(c.tune, 5.0f);
    EXPECT_FLOAT_EQ(c.pan, 0.0f); // a new group starts from the global values
    EXPECT_EQ(c.loop_mode, TQ_SFZ_LOOP_SUSTAIN);
    EXPECT_EQ(c.loop_start, 10);
    EXPECT_EQ(c.loop_end, 20);
    EXPECT_EQ(c.offset, 3);
    EXPECT_EQ(c.end, 99);
    EXPECT_EQ(p.path(3), "/abs/d.wav");
    EXPECT_FLOAT_EQ(d.volume, 0.0f); // a new <global> resets
    EXPECT_EQ(d.seq_length, 3);
    EXPECT_EQ(d.seq_position, 2);
    EXPECT_EQ(d.group, 4);
    EXPECT_EQ(d.off_by, 5);
}

TEST(SfzParser, RegionsDirectlyUnderGlobalInherit)
{
    Parsed p("<global> volume=-4 sample=*sine\n<region> key=1\n");
    ASSERT_EQ(p.r.count, 1u);
    EXPECT_FLOAT_EQ(p.at(0).volume, -4.0f);
    EXPECT_EQ(p.at(0).generator, TQ_SFZ_GEN_SINE);
}

TEST(SfzParser, CommentsDefinesAndUnknownOpcodes)
{
    log_capture log(TQ_LOG_LEVEL_DEBUG);
    Parsed p(
        "// <region> sample=commented.wav\n"
        "/* <region> sample=block.wav\n */"
        "#define $KEY 62\n"
        "#define $K 70\n"
        "#define $OP volume\n"
        "<region> sample=x.wav key=$KEY $OP=-6 // trailing comment\n"
        "<region> sample=y.wav key=$K filter_type=lpf_2p filter_type=hpf_1p\n"
        "<region> sample=z.wav lokey=nonsense\n");
    ASSERT_EQ(p.r.count, 3u);
    EXPECT_EQ(p.path(0), "/base/x.wav");
    EXPECT_EQ(p.at(0).lokey, 62); // the longest define name wins
    EXPECT_FLOAT_EQ(p.at(0).volume, -6.0f);
    EXPECT_EQ(p.at(1).lokey, 70);
    EXPECT_EQ(p.at(2).lokey, 0); // a bad value leaves the default
    EXPECT_EQ(p.r.unknown_opcodes, 3u);
    // A documented opcode left unread is logged once per instrument; a name that is no
    // opcode at all (filter_type for fil_type) is listed once for the loader's warning.
    EXPECT_TRUE(log.has("DEBUG", "note_unknown", "ignored opcode 'lokey=nonsense'"));
    EXPECT_EQ(log.count("ignored opcode 'filter_type=lpf_2p'"), 0);
    EXPECT_EQ(p.r.misspelt_opcodes, 1u);
    EXPECT_STREQ(p.r.misspelt_names, "filter_type");
}

// Directives are tokens: opcodes, headers and further directives may share their line.
TEST(SfzParser, DirectivesShareLinesAndExpandIntoTheirOwnBuffer)
{
    SfzTempDir dir;
    ASSERT_TRUE(sfz_write_text(dir.file("s.txt"), "sample=*sine\n"));
    ASSERT_TRUE(sfz_write_text(dir.file("a.txt"), "<region> sample=a.wav\n"));
    ASSERT_TRUE(sfz_write_text(dir.file("b.txt"), "<region> sample=b.wav\n"));
    std::filesystem::create_directory(dir.file("data"));
    ASSERT_TRUE(sfz_write_text(dir.file("data/reg.txt"), "<region> sample=reg.wav\n"));
    struct Case {
        const char *text;
        std::vector<std::string> paths; // of the regions, relative to the directory
        int lokey, hikey;               // of the first region
    } cases[] = {
        {"<region> #define $KEY 60 lokey=59 hikey=$KEY #include \"s.txt\"", {""}, 59, 60},
        {"#include \"a.txt\" #include \"b.txt\"", {"a.wav", "b.wav"}, 0, 127},
        {"#define $DIR data\n#include \"$DIR/reg.txt\"", {"reg.wav"}, 0, 127},
        {"#define $A abc\n#define $A x$A\n<region> sample=$A.wav", {"xabc.wav"}, 0, 127},
        {"#define $A abc #define $AB long <region> sample=$AB$A.wav key=-1", {"longabc.wav"}, -1, -1},
        {"<region>sample=*sine lokey=3 #bogus #define broken <region> sample=b.wav", {"", "b.wav"}, 3, 127},
    };
    for (const Case &c : cases) {
        Parsed p(c.text, dir.path.c_str());
        ASSERT_EQ(p.r.count, c.paths.size()) << c.text;
        for (uint32_t i = 0; i < p.r.count; i++)
            EXPECT_EQ(p.path(i), c.paths[i].empty() ? "" : dir.file(c.paths[i])) << c.text;
        EXPECT_EQ(p.at(0).lokey, c.lokey) << c.text;
        EXPECT_EQ(p.at(0).hikey, c.hikey) << c.text;
    }
}

// Each header resets the levels below it: control, global, master, group, region.
TEST(SfzParser, HeaderLevels)
{
    struct Case {
        const char *text;
        std::vector<float> volumes, pans, tunes; // per region
    } cases[] = {
        {"<global> volume=-1 <master> pan=10 <group> tune=5 <region> sample=*sine", {-1}, {10}, {5}},
        // A <master> drops the previous master's group; its regions keep the global.
        {"<global> volume=-1 <master> pan=10 <group> tune=5 <region> sample=*sine "
         "<master> pan=20 <region> sample=*sine",
         {-1, -1},
         {10, 20},
         {5, 0}},
        // A <group> after another keeps the master but not the previous group.
        {"<master> pan=30 <group> tune=5 <region> sample=*sine <group> volume=-3 <region> sample=*sine",
         {0, -3},
         {30, 30},
         {5, 0}},
        // <global> and <control> reset everything below.
        {"<master> pan=30 <group> tune=5 <global> volume=-2 <region> sample=*sine "
         "<control> <region> sample=*sine",
         {-2, 0},
         {0, 0},
         {0, 0}},
        // A region's own values override, and do not leak into the next region.
        {"<group> pan=-40 <region> sample=*sine pan=40 <region> sample=*sine", {0, 0}, {40, -40}, {0, 0}},
    };
    for (const Case &c : cases) {
        Parsed p(c.text);
        ASSERT_EQ(p.r.count, c.volumes.size()) << c.text;
        for (uint32_t i = 0; i < p.r.count; i++) {
            EXPECT_FLOAT_EQ(p.at(i).volume, c.volumes[i]) << c.text << " region " << i;
            EXPECT_FLOAT_EQ(p.at(i).pan, c.pans[i]) << c.text << " region " << i;
            EXPECT_FLOAT_EQ(p.at(i).tune, c.tunes[i]) << c.text << " region " << i;
        }
    }
}

TEST(SfzParser, DroppedHeadersAndDirectivesAreWarnedOnce)
{
    log_capture log(TQ_LOG_LEVEL_DEBUG);
    Parsed p("<effect> type=reverb <effect> type=chorus <region> sample=*sine\n#pragma once\n#pragma x\n");
    ASSERT_EQ(p.r.count, 1u);
    EXPECT_EQ(log.count("header <effect> and its opcodes ignored"), 1);
    EXPECT_EQ(log.count("unknown directive #pragma dropped"), 1);
    EXPECT_EQ(p.r.unknown_opcodes, 0u); // the opcodes under a dropped header are not counted
    EXPECT_EQ(p.r.dropped, 4u);
}

// Many includes and defines, as large instruments have: no fixed count.
TEST(SfzParser, ManyIncludesAndDefinesAreAllRead)
{
    SfzTempDir dir;
    std::string text;
    for (int i = 0; i < 900; i++) {
        ASSERT_TRUE(
            sfz_write_text(dir.file(named("r", i, ".sfz")), named("<region> sample=*sine key=$K", i % 400, "\n")));
        if (i < 400)
            text += named("#define $K", i, " ") + named("", i % 128, "\n");
        text += named("#include \"r", i, ".sfz\"\n");
    }
    Parsed p(text, dir.path.c_str());
    ASSERT_EQ(p.r.count, 900u);
    EXPECT_EQ(p.at(899).lokey, 899 % 400 % 128);
    EXPECT_EQ(p.r.unknown_opcodes, 0u);
}

TEST(SfzParser, IncludesResolveAgainstTheInstrumentAndStopRecursing)
{
    SfzTempDir dir;
    ASSERT_TRUE(sfz_write_text(dir.file("sub.sfz"), "<region> sample=inc.wav\n"));
    // A file that includes itself twice: read once, each self-inclusion dropped.
    std::string self = "#include \"self.sfz\"\n#include \"self.sfz\"\n";
    while (self.size() < 116 * 1024)
        self += "<region> sample=*sine lokey=10 hikey=20 volume=-3 // layer\n";
    uint32_t own = 0;
    for (size_t at = self.find("<region>"); at != std::string::npos; at = self.find("<region>", at + 1))
        own++;
    ASSERT_TRUE(sfz_write_text(dir.file("self.sfz"), self));
    // Two files including each other.
    ASSERT_TRUE(sfz_write_text(dir.file("ping.sfz"), "#include \"pong.sfz\" <region> sample=*sine\n"));
    ASSERT_TRUE(sfz_write_text(dir.file("pong.sfz"), "#include \"ping.sfz\" <region> sample=*saw\n"));
    {
        Parsed p("<group> volume=-2\n#include \"sub.sfz\"\n#include \"missing.sfz\"\n", dir.path.c_str());
        ASSERT_EQ(p.r.count, 1u);
        EXPECT_EQ(p.path(0), dir.file("inc.wav"));
        EXPECT_FLOAT_EQ(p.at(0).volume, -2.0f);
    }
    {
        log_capture log(TQ_LOG_LEVEL_DEBUG);
        tq_sfz_parse_result r;
        ASSERT_EQ(tq_sfz_parse_path(self.data(), self.size(), dir.file("self.sfz").c_str(), &r), 0);
        EXPECT_EQ(r.count, own);
        // Both includes are dropped: the line is logged once and its repeat counted.
        EXPECT_EQ(log.count("#include \"self.sfz\" dropped: the file includes itself"), 1);
        tq_timeline_logger_begin_step();
        EXPECT_TRUE(log.contains("Lines left out of the log from here"));
        tq_sfz_parse_result_free(&r);
    }
    {
        Parsed p("#include \"ping.sfz\"\n", dir.path.c_str());
        ASSERT_EQ(p.r.count, 2u); // ping reads pong, whose include of ping is dropped
        EXPECT_EQ(p.at(0).generator, TQ_SFZ_GEN_SAW);
    }
}

// Bounds that protect the host fail the parse with a clear status and a WARNING.
TEST(SfzParser, InstrumentSizeIsBounded)
{
    SfzTempDir dir;
    // Includes that do not recurse but multiply: each level includes the next twice.
    const int levels = 12;
    std::string filler(64 * 1024, ' ');
    filler += "<region> sample=*sine\n";
    for (int i = 0; i < levels; i++) {
        const std::string next = i + 1 < levels ? named("#include \"l", i + 1, ".sfz\"\n") : filler;
        ASSERT_TRUE(sfz_write_text(dir.file(named("l", i, ".sfz")), next + next));
    }
    {
        log_capture log(TQ_LOG_LEVEL_DEBUG);
        tq_sfz_parse_result r;
        const std::string text = "#include \"l0.sfz\"";
        EXPECT_EQ(tq_sfz_parse(text.data(), text.size(), dir.path.c_str(), &r), TQ_TIMELINE_ERR_FULL);
        EXPECT_LE(r.text_bytes, TQ_SFZ_MAX_TEXT_BYTES);
        EXPECT_TRUE(log.has("WARNING", "take_text",
                            "instrument refused: its text with every #include passes " +
                                std::to_string(TQ_SFZ_MAX_TEXT_BYTES) + " bytes"));
        tq_sfz_parse_result_free(&r);
    }
    {
        std::string text;
        for (uint32_t i = 0; i <= TQ_SFZ_MAX_REGIONS; i++)
            text += "<region>";
        log_capture log(TQ_LOG_LEVEL_DEBUG);
        tq_sfz_parse_result r;
        EXPECT_EQ(tq_sfz_parse(text.data(), text.size(), "", &r), TQ_TIMELINE_ERR_FULL);
        EXPECT_EQ(r.count, TQ_SFZ_MAX_REGIONS);
        EXPECT_EQ(log.count("instrument refused: more than " + std::to_string(TQ_SFZ_MAX_REGIONS) + " regions"), 1);
        tq_sfz_parse_result_free(&r);
    }
    {
        // Nesting past the depth bound is dropped, the rest kept.
        for (int i = 0; i <= TQ_SFZ_MAX_INCLUDE_DEPTH; i++)
            ASSERT_TRUE(sfz_write_text(dir.file(named("d", i, ".sfz")),
                                       named("<region> sample=*sine #include \"d", i + 1, ".sfz\"\n")));
        Parsed p("#include \"d0.sfz\"", dir.path.c_str());
        EXPECT_EQ(p.r.count, (uint32_t)TQ_SFZ_MAX_INCLUDE_DEPTH);
    }
}

TEST(SfzParser, KeyNames)
{
    struct Case {
        const char *text;
        int ok;
        int key;
    } cases[] = {
        {"c4", 1, 60}, {"C#4", 1, 61},  {"eb4", 1, 63}, {"c-1", 1, 0}, {"g9", 1, 127}, {"b3", 1, 59},
        {"60", 1, 60}, {"200", 1, 127}, {"-5", 1, -1},  {"-1", 1, -1}, {"c-2", 1, -1}, {"h4", 0, 0},
        {"c", 0, 0},   {"c123", 0, 0},  {"", 0, 0},     {"nan", 0, 0},
    };
    for (const Case &c : cases) {
        int32_t key = -99;
        EXPECT_EQ(tq_sfz_parse_key(c.text, strlen(c.text), &key), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(key, c.key) << c.text;
        }
    }
}

// Values that do not fit are clamped, never cast unchecked.
TEST(SfzParser, OutOfRangeNumbersClamp)
{
    Parsed p(
        "<region> sample=a.wav volume=1e300 pan=-1e9 tune=nan offset=-4 end=1e30 group=1e40 "
        "seq_length=0 lovel=300\n");
    ASSERT_EQ(p.r.count, 1u);
    EXPECT_FLOAT_EQ(p.at(0).volume, 48.0f);
    EXPECT_FLOAT_EQ(p.at(0).pan, -100.0f);
    EXPECT_FLOAT_EQ(p.at(0).tune, 0.0f);
    EXPECT_EQ(p.at(0).offset, 0);
    EXPECT_EQ(p.at(0).end, INT64_MAX);
    EXPECT_EQ(p.at(0).group, INT64_MAX);
    EXPECT_EQ(p.at(0).seq_length, 1);
    EXPECT_EQ(p.at(0).lovel, 127);
}

} // namespace
