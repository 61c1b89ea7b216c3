// Debug dumps of the track model.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "model/track_dump.h"
#include "track_util.h"

using namespace track_test;

namespace {

// What fn writes to a memory stream.
std::string capture(const std::function<void(FILE *)> &fn)
{
    // open_memstream gives a stream over a heap buffer that it grows itself; buf and size hold the
    // final text only once the stream is flushed or closed, which is why the string is built after
    // fclose.
    char *buf = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buf, &size);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return void and cannot be used in a
    // function returning std::string; the null check below then returns an empty string instead.
    EXPECT_NE(stream, nullptr);
    if (!stream)
        return "";
    fn(stream);
    fclose(stream);
    // Built from size rather than from the terminator, so the full written length is kept.
    std::string out(buf, size);
    // The buffer belongs to the caller once the stream is closed and is released with free, not
    // delete.
    free(buf);
    return out;
}

TEST(TrackDump, DoubleArrays)
{
    // A null array with length 0 at indent 0 prints a self-closing tag with no trailing newline,
    // unlike the non-empty case below.
    EXPECT_EQ(capture([](FILE *s) { tq_timeline_darray_debug_dump(nullptr, 0, s, 0); }), "<darray 0/>");
    const double v[] = {1.5, -2};
    // Indent 1 adds two spaces, and the doubles print with six decimals, so -2 reads -2.000000.
    EXPECT_EQ(capture([&](FILE *s) { tq_timeline_darray_debug_dump(v, 2, s, 1); }),
              "  <darray 2>1.500000 -2.000000</darray>\n");
}

TEST(TrackDump, TuningRatioHasThreeDecimals)
{
    // Value-initialised, so the unset semitone slot reads 0.000000 in the dump.
    tq_timeline_tuning t{};
    t.length = 2;
    t.octave_ratio = 2;
    t.semitones[1] = 1;
    // The octave ratio is printed with three decimals while the semitones keep six, and just the
    // first length=2 slots are listed.
    EXPECT_EQ(capture([&](FILE *s) { tq_timeline_tuning_debug_dump(&t, s, 0); }),
              "<tuning length=2 octave_ratio=2.000>\n"
              "  <semitones>0.000000 1.000000</semitones>\n"
              "</tuning>\n");
}

TEST(TrackDump, FreshModel)
{
    // A freshly set-up model prints empty quotes for id and format_version and still lists every
    // section with length=0 and a closing tag.
    model_holder h;
    EXPECT_EQ(capture([&](FILE *s) { tq_timeline_track_model_debug_dump(&h.m, s, 0); }),
              "<track_model id=\"\" format_version=\"\">\n"
              "  <transport>\n"
              "    <tempi length=0>\n"
              "    </tempi>\n"
              "    <time_signatures length=0>\n"
              "    </time_signatures>\n"
              "    <roots length=0>\n"
              "    </roots>\n"
              "    <scales length=0>\n"
              "    </scales>\n"
              "    <tunings length=0>\n"
              "    </tunings>\n"
              "  </transport>\n"
              "  <performers length=0>\n"
              "  </performers>\n"
              "  <sequences length=0>\n"
              "  </sequences>\n"
              "  <controls length=0>\n"
              "  </controls>\n"
              "  <media length=0>\n"
              "  </media>\n"
              "  <markers length=0>\n"
              "  </markers>\n"
              "</track_model>\n");
}

// Expected dump of dump.json; the raw string ends with a newline after the closing tag, and every
// nested level adds two spaces.
const char *const GOLDEN_DUMP = R"(<track_model id="trk" format_version="1.0.0">
  <transport>
    <tempi length=1>
      <object type=tempo offset=0 duration=8>
        <value=1000000 />
      </object>
    </tempi>
    <time_signatures length=0>
    </time_signatures>
    <roots length=1>
      <object type=root offset=0 duration=8>
        <value=3.000000 />
      </object>
    </roots>
    <scales length=1>
      <object type=scale offset=0 duration=8>
        <scale length=2 octave_length=12>
          <notes>0.000000 2.000000</notes>
        </scale>
      </object>
    </scales>
    <tunings length=1>
      <object type=tuning offset=0 duration=8>
        <tuning length=1 octave_ratio=2.000>
          <semitones>0.000000</semitones>
        </tuning>
      </object>
    </tunings>
  </transport>
  <performers length=1>
    <performer
        id="p"
        name="Lead"
        type="instrument">
      <sequences>
        "s"
      </sequences>
      <graph length=2>
        <block type="tq_core">
          <params length=1>
            <param name="x" interpolation="LINEAR" min=0.000000 max=1.000000 enabled=true />
          </params>
          <config>
            <num_instruments=1 />
            <num_cursors=1 />
            <instrument_cursor_mappings=[[0, 1] [2, 3]] />
          </config>
        </block>
        <block type="audio">
          <params length=0>
          </params>
        </block>
      </graph>
    </performer>
  </performers>
  <sequences length=1>
    <sequence
        id="s"
        type="midi_note"
        offset=0
        duration=8
        loop=true>
      <items length=2>
        <midi_note offset=1 duration=2>
          <pitch=60 />
          <velocity=100 />
          <channel=1 />
        </midi_note>
      </items>
      <data>
        <roots>
          <object type=root offset=0 duration=8>
            <value=2.000000 />
          </object>
        </roots>
        <scales>
        </scales>
      </data>
    </sequence>
  </sequences>
  <controls length=1>
    <control>
      <name="c" />
      <desc="d" />
      <type="toggle" />
      <level="system" />
    </control>
  </controls>
  <media length=2>
    <item id="m" type="sfz">
      <uri="kit.sfz" />
      <volume=-3.000000 />
      <reverb=0.500000 />
    </item>
    <item id="a" type="audio">
    </item>
  </media>
  <markers length=2>
    <marker id="j" type="jump">
      <offset=4 />
      <duration=1 />
      <data>
        <offset=2 />
      </data>
    </marker>
    <marker id="f" type="script">
      <offset=0 />
      <duration=0 />
      <data>
      </data>
    </marker>
  </markers>
</track_model>
)";

TEST(TrackDump, GoldenModel)
{
    // The whole text is compared at once, so any change to the dump format or to dump.json must be
    // matched in GOLDEN_DUMP.
    model_holder h;
    ASSERT_EQ(h.read_document("dump.json"), 0);
    const std::string text = capture([&](FILE *s) { tq_timeline_track_model_debug_dump(&h.m, s, 0); });
    EXPECT_EQ(text, GOLDEN_DUMP);
}

} // namespace
