/*
 * Tests the timeline pitch conversions against the built-in scales and named tunings. It covers
 * the ladder helpers that map fractional steps to notes and back, conversions between step,
 * degree, note and semitone, the MIDI-pitch encoding of degrees, and folding values into a range
 * by whole octaves. Most tests are driven by tables of rows, and each row is checked in both
 * directions where a pair of functions exists. Scales and tunings come from the library tables by
 * name, or are built from a note list with scale_of. fold_by_steps is a slow reference that the
 * folding test compares the library against.
 */
#include "model/pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Used for the overflow rows, which show which functions pass infinity through and which clamp or
// saturate it.
const double kInf = std::numeric_limits<double>::infinity();

// Only names present in the table are passed, since a miss gives index -1 and
// tq_timeline_get_scale(-1) returns null, which this would dereference.
const tq_timeline_scale &common_scale(const char *name)
{
    return *tq_timeline_get_scale(tq_timeline_find_scale_name(name));
}

const tq_timeline_tuning &common_tuning(const char *name)
{
    return *tq_timeline_get_tuning(tq_timeline_find_tuning_name(name));
}

// The vector is taken by value so callers can pass braced lists, and its data and size go straight
// to tq_timeline_scale_set.
tq_timeline_scale scale_of(std::vector<double> notes, int octave_length)
{
    tq_timeline_scale s;
    tq_timeline_scale_set(&s, notes.data(), (int)notes.size(), octave_length);
    return s;
}

// Folding as written: whole octaves at a time, for values close enough to stop soon.
double fold_by_steps(double v, double a, double b, double oct)
{
    // The bounds are ordered here, so callers may pass them either way round, as the library
    // limits accept both orders.
    const double lo = a < b ? a : b, hi = a < b ? b : a;
    // Steps down one octave at a time while v is above the upper bound, or above 1000 when that
    // bound is higher, and clamps to lo if the last octave overshoots; with 48..84 and oct 12, 100
    // becomes 88, then 76.
    if (v > hi) {
        while (v > (hi < 1000 ? hi : 1000))
            v -= oct;
        return v < lo ? lo : v;
    }
    // Mirror case: steps up while v is below lo or -1000, then clamps to hi; with 48..84, 10 goes
    // 22, 34, 46, 58.
    if (v < lo) {
        while (v < (lo > -1000 ? lo : -1000))
            v += oct;
        return v > hi ? hi : v;
    }
    return v;
}

} // namespace

// Each row holds an ionian step and its note, with notes {0,2,4,5,7,9,11} and octave 12, checked
// through the raw array helpers and the scale wrappers. Whole octaves repeat the list shifted by
// 12, so step 7 is 12, and step -8 is index 6 two octaves down, 11 - 24 = -13. Fractional steps
// interpolate linearly between neighbours: 0.5 lies between 0 and 2, giving 1, and -0.25 lies
// between step -1 (note -1) and step 0, giving -0.25.
TEST(Ladder, ValueAndStep)
{
    const tq_timeline_scale &ion = common_scale("ionian");
    const struct {
        double step, note;
    } rows[] = {{7, 12}, {-1, -1}, {0.5, 1}, {-0.25, -0.25}, {0, 0}, {6.5, 11.5}, {-7, -12}, {14, 24}, {-8, -13}};
    for (const auto &r : rows) {
        EXPECT_DOUBLE_EQ(tq_timeline_darray_get_value(ion.notes, 7, 12, r.step), r.note) << r.step;
        EXPECT_DOUBLE_EQ(tq_timeline_darray_get_step(ion.notes, 7, 12, r.note), r.step) << r.note;
        EXPECT_DOUBLE_EQ(tq_timeline_scale_step_to_note(&ion, r.step), r.note);
        EXPECT_DOUBLE_EQ(tq_timeline_scale_note_to_step(&ion, r.note), r.step);
    }

    // A single value has no neighbour to interpolate against, and the expected result is that
    // value for every input in both directions.
    const double one[] = {5};
    for (double x : {-30.0, 0.0, 2.5, 100.0}) {
        EXPECT_EQ(tq_timeline_darray_get_value(one, 1, 12, x), 5.0);
        EXPECT_EQ(tq_timeline_darray_get_step(one, 1, 12, x), 5.0);
    }
    // A count of 0 or -1, an octave of 0.5 and an octave of NaN are all expected to give 0.
    EXPECT_EQ(tq_timeline_darray_get_value(ion.notes, 0, 12, 3), 0.0);
    EXPECT_EQ(tq_timeline_darray_get_value(ion.notes, 7, 0.5, 3), 0.0);
    EXPECT_EQ(tq_timeline_darray_get_step(ion.notes, -1, 12, 3), 0.0);
    EXPECT_EQ(tq_timeline_darray_get_step(ion.notes, 7, NAN, 3), 0.0);
}

// NaN passes through as NaN and infinities as infinities, while huge finite inputs must not
// overflow into infinity.
TEST(Ladder, ExtremeInputsStayDefined)
{
    const tq_timeline_scale &ion = common_scale("ionian");
    EXPECT_TRUE(std::isnan(tq_timeline_darray_get_value(ion.notes, 7, 12, NAN)));
    EXPECT_EQ(tq_timeline_darray_get_value(ion.notes, 7, 12, kInf), kInf);
    EXPECT_EQ(tq_timeline_darray_get_step(ion.notes, 7, 12, -kInf), -kInf);
    EXPECT_TRUE(std::isfinite(tq_timeline_darray_get_value(ion.notes, 7, 12, 1e300)));
    EXPECT_TRUE(std::isfinite(tq_timeline_darray_get_step(ion.notes, 7, 12, -1e300)));
    // A value just below an octave boundary stays next to it.
    EXPECT_NEAR(tq_timeline_darray_get_step(ion.notes, 7, 12, -1e-17), 0.0, 1e-9);
    EXPECT_NEAR(tq_timeline_darray_get_step(ion.notes, 7, 12, 12 - 1e-15), 7.0, 1e-9);
}

TEST(Ladder, SegmentsThatDoNotRiseGiveTheirIndex)
{
    // Last value above first plus octave: the segment below the first value falls.
    const double high_last[] = {1, 14};
    // With {1, 14} and octave 12, the value before the first is 14 - 12 = 2, which lies above 1,
    // so that segment falls; the test expects its index -1 for 0.5 and for 24.5 alike.
    EXPECT_EQ(tq_timeline_darray_get_step(high_last, 2, 12, 0.5), -1.0);
    EXPECT_EQ(tq_timeline_darray_get_step(high_last, 2, 12, 24.5), -1.0);
    // First value below zero: the segment above the last value is empty.
    const double low_first[] = {-1, 11};
    // With {-1, 11} the next octave starts at -1 + 12 = 11, equal to the last value, so the
    // segment above 11 has no width and 11.5 gives index 1.
    EXPECT_EQ(tq_timeline_darray_get_step(low_first, 2, 12, 11.5), 1.0);

    // Notes out of order and repeated make flat and falling segments; the sweep only demands
    // finite results, not particular values.
    const tq_timeline_scale repeated = scale_of({0, 4, 4, 2}, 12);
    for (double note = -20; note <= 20; note += 0.5) {
        EXPECT_TRUE(std::isfinite(tq_timeline_scale_note_to_step(&repeated, note)));
        EXPECT_TRUE(std::isfinite(tq_timeline_scale_note_to_degree(&repeated, note)));
        EXPECT_TRUE(std::isfinite(tq_timeline_scale_degree_to_note(&repeated, note)));
    }
}

// A degree is the step before the point plus a tenth per semitone beyond that step's note. On
// ionian, note 6 is one above step 3 (note 5), giving 3.1. Note -2 is one above step -2 (note 9 -
// 12 = -3), giving -2 + 0.1 = -1.9. Note -1.5 is 1.5 above -3, giving -1.85.
TEST(Pitch, DegreesAndNotes)
{
    const tq_timeline_scale &ion = common_scale("ionian");
    const struct {
        double note, degree;
    } inverse[] = {{1, 0.1}, {-1.5, -1.85}, {0, 0}, {12, 7}, {6, 3.1}, {-1, -1}, {-2, -1.9}, {-3, -2}};
    for (const auto &r : inverse) {
        EXPECT_NEAR(tq_timeline_scale_note_to_degree(&ion, r.note), r.degree, 1e-12) << r.note;
        EXPECT_NEAR(tq_timeline_scale_degree_to_note(&ion, r.degree), r.note, 1e-12) << r.degree;
    }
    // Step 2.5 is note 4.5, half a semitone above step 2, so its degree is 2.05. Step -0.5 is note
    // -0.5, half above step -1, so its degree is -0.95.
    EXPECT_NEAR(tq_timeline_scale_degree_to_note(&ion, 2.1), 5.0, 1e-12);
    EXPECT_NEAR(tq_timeline_scale_degree_to_note(&ion, -0.9), 0.0, 1e-12);
    EXPECT_NEAR(tq_timeline_scale_step_to_degree(&ion, 2.5), 2.05, 1e-12);
    EXPECT_NEAR(tq_timeline_scale_step_to_degree(&ion, -0.5), -0.95, 1e-12);
    EXPECT_NEAR(tq_timeline_scale_degree_to_step(&ion, 2.1), 3.0, 1e-12);

    // An empty scale and a scale whose octave is 0 make every conversion return 0.
    const tq_timeline_scale empty = scale_of({}, 12);
    const tq_timeline_scale no_octave = scale_of({0, 2}, 0);
    for (const tq_timeline_scale *s : {&empty, &no_octave}) {
        EXPECT_EQ(tq_timeline_scale_note_to_degree(s, 3), 0.0);
        EXPECT_EQ(tq_timeline_scale_degree_to_note(s, 3), 0.0);
        EXPECT_EQ(tq_timeline_scale_step_to_degree(s, 3), 0.0);
        EXPECT_EQ(tq_timeline_scale_degree_to_step(s, 3), 0.0);
    }
}

// et12 maps each note to the same semitone across several octaves. et24 halves it, so note 3 is
// 1.5 semitones and note 24 is a full octave.
TEST(Pitch, TuningsAndSemitones)
{
    const tq_timeline_tuning &et12 = common_tuning("et12");
    const tq_timeline_tuning &et24 = common_tuning("et24");
    const tq_timeline_tuning &ji5 = common_tuning("ji5");
    for (int note = -30; note <= 30; note++)
        EXPECT_DOUBLE_EQ(tq_timeline_tuning_note_to_semitone(&et12, note), note);
    EXPECT_DOUBLE_EQ(tq_timeline_tuning_note_to_semitone(&et24, 3), 1.5);
    EXPECT_DOUBLE_EQ(tq_timeline_tuning_note_to_semitone(&et24, 24), 12.0);
    EXPECT_DOUBLE_EQ(tq_timeline_tuning_semitone_to_note(&et24, 1.25), 2.5);
    EXPECT_DOUBLE_EQ(tq_timeline_tuning_semitone_to_note(&et12, -13), -13.0);

    // Going from a step to semitones passes through the scale note first, then the tuning: ionian
    // step 1 is note 2, which et24 makes one semitone. Degree 4 is note 7, so ji5 gives its entry
    // 7, and degree 7 is the octave, 12.
    const tq_timeline_scale &ion = common_scale("ionian");
    EXPECT_DOUBLE_EQ(tq_timeline_scale_step_to_semitone(&ion, &et24, 1), 1.0);
    EXPECT_DOUBLE_EQ(tq_timeline_scale_degree_to_semitone(&ion, &ji5, 4), ji5.semitones[7]);
    EXPECT_DOUBLE_EQ(tq_timeline_scale_degree_to_semitone(&ion, &ji5, 7), 12.0);
    EXPECT_DOUBLE_EQ(tq_timeline_scale_semitone_to_step(&ion, &et12, 12), 7.0);
    // In reverse, 1 semitone in et24 is note 2, ionian step 1, and 1.5 semitones is note 3,
    // halfway between steps 1 and 2.
    EXPECT_DOUBLE_EQ(tq_timeline_scale_semitone_to_step(&ion, &et24, 1), 1.0);
    EXPECT_DOUBLE_EQ(tq_timeline_scale_semitone_to_step(&ion, &et24, 2), 2.0);
    EXPECT_DOUBLE_EQ(tq_timeline_scale_semitone_to_step(&ion, &et24, 1.5), 1.5);
    EXPECT_NEAR(tq_timeline_scale_semitone_to_degree(&ion, &et12, 1), 0.1, 1e-12);
    // An empty scale maps every degree to note 0, so the result is the tuning's first entry, set
    // to 0.25 here to make that visible.
    const tq_timeline_scale empty = scale_of({}, 12);
    tq_timeline_tuning shifted = et12;
    shifted.semitones[0] = 0.25;
    EXPECT_DOUBLE_EQ(tq_timeline_scale_degree_to_semitone(&empty, &shifted, 5), 0.25);
}

// Degree 0 sits at 60 plus the root. Degree 7 is an octave up at 72, and degree 13 is step 6 of
// the next octave, 60 + 11 + 12 = 83. Degree -7 with root -3 gives 60 - 12 - 3 = 45, and degree 14
// with root 0.5 keeps the fraction, giving 84.5. The rows with degree -100 and with root -70 both
// expect 0, so pitches stop at 0 rather than going negative.
TEST(Pitch, MidiPitchOfDegree)
{
    const tq_timeline_scale &ion = common_scale("ionian");
    const tq_timeline_tuning &et12 = common_tuning("et12");
    const struct {
        double degree, root, pitch;
    } rows[] = {{0, 0, 60},   {7, 0, 72},    {-1, 0, 59},   {2.1, 0, 65}, {2.9, 0, 63}, {-100, 0, 0}, {0, 2, 62},
                {-7, -3, 45}, {-0.9, 0, 59}, {-1.1, 0, 60}, {4.5, 0, 62}, {0, -70, 0},  {13, 0, 83},  {14, 0.5, 84.5}};
    // The rows expect 2.9 to give 63, one below step 2's 64, and 4.5 to give 62, five below step
    // 4's 67. They expect -1.1 to give 60, one above step -1's 59.
    for (const auto &r : rows)
        EXPECT_DOUBLE_EQ(tq_timeline_scale_get_midi_pitch_for_degree(&ion, &et12, r.degree, r.root), r.pitch)
            << r.degree << " root " << r.root;

    // In a quarter-tone tuning the digit counts quarter tones and the octave has 24 steps.
    const tq_timeline_tuning &et24 = common_tuning("et24");
    const tq_timeline_scale &chromatic = common_scale("chromatic");
    // Chromatic step 2 is note 2, and one digit more is et24 note 3, which is 1.5 semitones, so
    // 61.5.
    EXPECT_DOUBLE_EQ(tq_timeline_scale_get_midi_pitch_for_degree(&chromatic, &et24, 2.1, 0), 61.5);

    // A tuning with no entries, a NaN degree or root, and -infinity all give 0. +infinity instead
    // saturates to a finite, very high pitch.
    const tq_timeline_tuning empty_tuning{};
    EXPECT_EQ(tq_timeline_scale_get_midi_pitch_for_degree(&ion, &empty_tuning, 3, 0), 0.0);
    EXPECT_EQ(tq_timeline_scale_get_midi_pitch_for_degree(&ion, &et12, NAN, 0), 0.0);
    EXPECT_EQ(tq_timeline_scale_get_midi_pitch_for_degree(&ion, &et12, 2, NAN), 0.0);
    EXPECT_EQ(tq_timeline_scale_get_midi_pitch_for_degree(&ion, &et12, -kInf, 0), 0.0);
    const double top = tq_timeline_scale_get_midi_pitch_for_degree(&ion, &et12, kInf, 0);
    EXPECT_TRUE(std::isfinite(top));
    EXPECT_GT(top, 1e9);
    EXPECT_TRUE(std::isfinite(tq_timeline_scale_get_midi_pitch_for_degree(&ion, &et12, 1e300, 0)));
}

// Examples from the rows: harmonic minor with root 9 takes pitch 45 to 45 - 60 - 9 = -24, two
// octaves of 7 steps, giving -14. Under et24, pitch 66 is 12 quarter tones, one above ionian step
// 6 (11), giving 6.1. Pitch 70 is 20 quarter tones, four under step 7 (24), giving 6.6.
TEST(Pitch, DegreeOfMidiPitch)
{
    const tq_timeline_scale &ion = common_scale("ionian");
    const tq_timeline_tuning &et12 = common_tuning("et12");
    const tq_timeline_tuning &et24 = common_tuning("et24");
    const tq_timeline_scale one = scale_of({0}, 12);
    const tq_timeline_scale far = scale_of({0, 3e9}, 12);
    // The digit carries the distance to the nearest note with its sign, read as a real
    // number: 0.9 lies one step under step 1, -1.1 one step under step -1.
    const struct {
        const tq_timeline_scale &scale;
        const tq_timeline_tuning &tuning;
        double pitch, root, degree;
    } rows[] = {
        {ion, et12, 61, 0, 0.1},
        {ion, et12, 63, 0, 1.1},
        {ion, et12, 66, 0, 3.1},
        {ion, et12, 72, 0, 7},
        {ion, et12, 59, 0, -1},
        {ion, et12, 60, 0, 0},
        {ion, et12, 48, 0, -7},
        {ion, et12, 47, 0, -8},
        {ion, et12, 58, 0, -1.9},
        {ion, et12, 63, 2, 0.1},
        {common_scale("minorpenta"), et12, 62, 0, 0.9}, // under 3 (nearer than over 0)
        {common_scale("minorpenta"), et12, 61, 0, 0.1},
        {common_scale("minorpenta"), et12, 59, 0, -0.9},
        {common_scale("minorpenta"), et12, 57, 0, -1.1},
        {common_scale("majorpenta"), et12, 71, 0, 4.9},         // under the octave's root
        {common_scale("harmonicminor"), et12, 70, 0, 5.9},      // under 11, above 8 by two
        {common_scale("harmonicminor"), et12, 69 - 24, 9, -14}, // the root two octaves down
        // A fraction of the root: the nearest step, below the root as above it.
        {ion, et12, 60, 0.4, 0},
        {ion, et12, 59, 0.4, -1},
        {ion, et12, 61, 0.4, 0.1},
        // The tuning's step count is the octave.
        {ion, et24, 66, 0, 6.1},
        {ion, et24, 70, 0, 6.6},
        {ion, et24, 72, 0, 7},
        {scale_of({0, 4, 8, 10, 14, 18, 22}, 24), et24, 65.5, 0, 3.1},
        // Too far from any note: as near as a digit reaches.
        {one, et12, 64, 0, 0.4},
        {one, et12, 65, 0, 0.4},
        {one, et12, 66, 0, 1 - 0.5},
        {one, et12, 67, 0, 1 - 0.5},
        {one, et12, 71, 0, 1 - 0.1},
        // A note far beyond the octave (a scale is outside input) saturates its distance.
        {far, et12, 61, 0, 0.1},
    };
    // The one-note rows show how far a digit reaches. It reaches 4 above a note, so 64 and 65 both
    // give 0.4. It reaches 5 below the next note, so 66 and 67 both give 0.5, and 71 gives 0.9.
    for (const auto &r : rows)
        EXPECT_NEAR(tq_timeline_scale_get_degree_for_midi_pitch(&r.scale, &r.tuning, r.pitch, r.root), r.degree, 1e-12)
            << r.pitch << " root " << r.root;

    // A NaN pitch and an empty scale give 0, and infinite or huge pitches still give finite
    // degrees.
    EXPECT_EQ(tq_timeline_scale_get_degree_for_midi_pitch(&ion, &et12, NAN, 0), 0.0);
    EXPECT_TRUE(std::isfinite(tq_timeline_scale_get_degree_for_midi_pitch(&ion, &et12, kInf, 0)));
    EXPECT_TRUE(std::isfinite(tq_timeline_scale_get_degree_for_midi_pitch(&ion, &et12, -1e300, 0)));
    const tq_timeline_scale empty = scale_of({}, 12);
    EXPECT_EQ(tq_timeline_scale_get_degree_for_midi_pitch(&empty, &et12, 64, 0), 0.0);
}

TEST(Pitch, MidiPitchRoundTrip)
{
    const tq_timeline_tuning &et12 = common_tuning("et12");
    // The minor pentatonic degree of 59 lies just below step 0 (-0.9) and must come back
    // to 59, not an octave lower.
    const tq_timeline_scale &penta = common_scale("minorpenta");
    const double d = tq_timeline_scale_get_degree_for_midi_pitch(&penta, &et12, 59, 0);
    EXPECT_DOUBLE_EQ(tq_timeline_scale_get_midi_pitch_for_degree(&penta, &et12, d, 0), 59.0);

    // Every pitch that is a note of a common scale comes back to itself; on the ionian scale
    // every pitch does, as each note outside it lies one semitone above a scale note.
    for (int row = 0; row < tq_timeline_get_num_scales(); row++) {
        const tq_timeline_scale &s = *tq_timeline_get_scale(row);
        for (int p = 0; p < 128; p++) {
            for (double root : {0.0, 5.0}) {
                const double deg = tq_timeline_scale_get_degree_for_midi_pitch(&s, &et12, p, root);
                const double back = tq_timeline_scale_get_midi_pitch_for_degree(&s, &et12, deg, root);
                // Row 1 of the table is ionian. On other scales only pitches whose degree is whole
                // are compared.
                if (deg == std::floor(deg) || row == 1) {
                    EXPECT_DOUBLE_EQ(back, p) << tq_timeline_get_scale_name(row) << " pitch " << p << " root " << root;
                }
            }
        }
    }
}

// Ionian folds degree 20 into 0..14 as 20 - 7 = 13. Major pentatonic folds 20 into 0..10 as 20 - 5
// - 5 = 10. MIDI 100 folds into 48..84 as 100 - 24 = 76, and 10 into the same range as 10 + 48 =
// 58.
TEST(Pitch, Folding)
{
    const tq_timeline_scale &ion = common_scale("ionian");
    const tq_timeline_scale &major = common_scale("majorpenta");
    EXPECT_EQ(tq_timeline_scale_limit_degree(&ion, 0, 14, 20), 13.0);
    EXPECT_EQ(tq_timeline_scale_limit_degree(&ion, 14, 0, 20), 13.0);
    EXPECT_EQ(tq_timeline_scale_limit_degree(&major, 0, 10, 20), 10.0);
    EXPECT_EQ(tq_timeline_scale_limit_midinote(&ion, 48, 84, 100), 76.0);
    EXPECT_EQ(tq_timeline_scale_limit_midinote(&ion, 84, 48, 10), 58.0);

    // Against folding one octave at a time, on ranges wide and narrow, in both orders.
    const double bounds[][2] = {{48, 84}, {60, 65}, {60, 61}, {-5, 5}, {0, 2000}, {-3000, -2000}, {70, 70}};
    // A step of 37.25 puts the swept values at many offsets within an octave. The degree case
    // passes the bounds reversed and uses the pentatonic's 5 steps as its octave, and {70, 70}
    // covers a range of width 0.
    for (const auto &b : bounds)
        for (double v = -3500; v <= 5000; v += 37.25) {
            EXPECT_DOUBLE_EQ(tq_timeline_scale_limit_midinote(&ion, b[0], b[1], v), fold_by_steps(v, b[0], b[1], 12))
                << v << " in " << b[0] << ".." << b[1];
            EXPECT_DOUBLE_EQ(tq_timeline_scale_limit_degree(&major, b[1], b[0], v), fold_by_steps(v, b[0], b[1], 5))
                << v << " in " << b[0] << ".." << b[1];
        }

    // Values that no number of octaves brings in end on the bound they head for.
    EXPECT_EQ(tq_timeline_scale_limit_midinote(&ion, 48, 84, kInf), 84.0);
    EXPECT_EQ(tq_timeline_scale_limit_midinote(&ion, 48, 84, -kInf), 48.0);
    // -infinity heads for the lower bound 0, even though the range is unbounded above.
    EXPECT_EQ(tq_timeline_scale_limit_midinote(&ion, 0, kInf, -kInf), 0.0);
    // 1e300 cannot be moved by exact whole octaves, yet the result is expected to land in the top
    // octave of the range.
    const double far = tq_timeline_scale_limit_midinote(&ion, 48, 84, 1e300);
    EXPECT_TRUE(far > 72 && far <= 84) << far;
    EXPECT_TRUE(std::isnan(tq_timeline_scale_limit_midinote(&ion, 48, 84, NAN)));

    // With octave 0 the MIDI value is returned unchanged, and with no notes the degree is, as
    // there is nothing to fold by.
    const tq_timeline_scale no_octave = scale_of({0, 2}, 0);
    const tq_timeline_scale empty = scale_of({}, 12);
    EXPECT_EQ(tq_timeline_scale_limit_midinote(&no_octave, 48, 84, 100), 100.0);
    EXPECT_EQ(tq_timeline_scale_limit_degree(&empty, 0, 10, 20), 20.0);
}
