#include "audio/sfz_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "audio/sfz_fixture_util.h"

namespace {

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
    Parsed p("<control> default_path=samples\\piano/\n"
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
    Parsed p("// <region> sample=commented.wav\n"
             "/* <region> sample=block.wav\n */"
             "#define $KEY 62\n"
             "#define $K 70\n"
             "#define $OP volume\n"
             "<region> sample=x.wav key=$KEY $OP=-6 // trailing comment\n"
             "<region> sample=y.wav key=$K amp_velcurve_5=0.3 filter_type=lpf_2p\n"
             "<curve> v000=0 <region> sample=z.wav lokey=nonsense\n");
    ASSERT_EQ(p.r.count, 3u);
    EXPECT_EQ(p.path(0), "/base/x.wav");
    EXPECT_EQ(p.at(0).lokey, 62); // the longest define name wins
    EXPECT_FLOAT_EQ(p.at(0).volume, -6.0f);
    EXPECT_EQ(p.at(1).lokey, 70);
    EXPECT_EQ(p.at(2).lokey, 0); // a bad value leaves the default
    EXPECT_EQ(p.r.unknown_opcodes, 4u);
}

TEST(SfzParser, IncludesResolveAgainstTheInstrumentAndStopRecursing)
{
    SfzTempDir dir;
    const std::string sub = "<region> sample=inc.wav\n";
    ASSERT_TRUE(sfz_write_bytes(dir.file("sub.sfz"), (const unsigned char *)sub.data(), sub.size()));
    const std::string self = "#include \"self.sfz\"\n<region> sample=s.wav\n";
    ASSERT_TRUE(sfz_write_bytes(dir.file("self.sfz"), (const unsigned char *)self.data(), self.size()));
    {
        Parsed p("<group> volume=-2\n#include \"sub.sfz\"\n#include \"missing.sfz\"\n", dir.path.c_str());
        ASSERT_EQ(p.r.count, 1u);
        EXPECT_EQ(p.path(0), dir.file("inc.wav"));
        EXPECT_FLOAT_EQ(p.at(0).volume, -2.0f);
    }
    {
        Parsed p("#include \"self.sfz\"\n", dir.path.c_str());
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
        {"c4", 1, 60}, {"C#4", 1, 61}, {"eb4", 1, 63}, {"c-1", 1, 0}, {"g9", 1, 127}, {"b3", 1, 59},
        {"60", 1, 60}, {"200", 1, 127}, {"-5", 1, 0}, {"h4", 0, 0}, {"c", 0, 0}, {"c123", 0, 0},
        {"", 0, 0},    {"nan", 0, 0},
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
    Parsed p("<region> sample=a.wav volume=1e300 pan=-1e9 tune=nan offset=-4 end=1e30 group=1e40 "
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
