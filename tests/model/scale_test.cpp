/*
 * Tests the scale record and its helpers. It covers the built-in table and lookup by name, parsing
 * and printing the text form, setting, copying, ordering, shifting and sorting, and the raw
 * double-array helpers. A scale is a fixed-size record with a note array, a length and an octave
 * length. Most tests start from a filled record and check both the fields that change and the
 * entries that must stay as they were. Parsing is checked for the byte count it returns and for
 * leaving the record untouched on error, and printing for truncating the way snprintf does.
 */
#include "model/scale.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/status.h"
#include "model/chord.h"
#include "model/double_array.h"
#include "model/tuning.h"
#include "tests/support.h"

namespace {

// Passes the scale's length as the count, so only the notes in use are compared.
std::vector<double> notes_of(const tq_timeline_scale &s)
{
    return test_support::values_of(s.notes, s.length);
}

tq_timeline_scale scale_of(std::vector<double> notes, int octave_length)
{
    return test_support::record_of(tq_timeline_scale_set, std::move(notes), octave_length);
}

std::string text_of(const tq_timeline_scale &s)
{
    return test_support::text_of(tq_timeline_scale_get_string, s);
}

} // namespace

// Filling every entry with 99 first shows that the default writes only the 7 ionian entries,
// returns that count, and leaves entries 7 to 63 alone.
TEST(Scale, DefaultIsIonianAndLeavesTheRestAlone)
{
    tq_timeline_scale s;
    for (double &n : s.notes)
        n = 99.0;
    EXPECT_EQ(tq_timeline_scale_set_default(&s), 7);
    EXPECT_EQ(notes_of(s), (std::vector<double>{0, 2, 4, 5, 7, 9, 11}));
    EXPECT_EQ(s.octave_length, 12);
    EXPECT_EQ(s.notes[7], 99.0);
    EXPECT_EQ(s.notes[63], 99.0);
}

TEST(Scale, CommonTable)
{
    struct Row {
        const char *name;
        std::vector<double> notes;
    };
    const Row rows[] = {
        {"chromatic", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"ionian", {0, 2, 4, 5, 7, 9, 11}},
        {"dorian", {0, 2, 3, 5, 7, 9, 10}},
        {"phrygian", {0, 1, 3, 5, 7, 8, 10}},
        {"lydian", {0, 2, 4, 6, 7, 9, 11}},
        {"mixolydian", {0, 2, 4, 5, 7, 9, 10}},
        {"aeolian", {0, 2, 3, 5, 7, 8, 10}},
        {"locrian", {0, 1, 3, 5, 6, 8, 10}},
        {"wholetone", {0, 2, 4, 6, 8, 10}},
        {"majorpenta", {0, 2, 4, 7, 9}},
        {"minorpenta", {0, 3, 5, 7, 10}},
        {"harmonicminor", {0, 2, 3, 5, 7, 8, 11}},
    };
    // The table order is fixed; other tests rely on index 1 for ionian, 2 for dorian and 9 for
    // majorpenta.
    ASSERT_EQ(tq_timeline_get_num_scales(), 12);
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(tq_timeline_get_scale_name(i), rows[i].name);
        const tq_timeline_scale *s = tq_timeline_get_scale(i);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(notes_of(*s), rows[i].notes);
        EXPECT_EQ(s->octave_length, 12);
        EXPECT_EQ(tq_timeline_find_scale_name(rows[i].name), i);
    }
    // Indices outside 0..11 give null rather than a row.
    EXPECT_EQ(tq_timeline_get_scale_name(12), nullptr);
    EXPECT_EQ(tq_timeline_get_scale_name(-1), nullptr);
    EXPECT_EQ(tq_timeline_get_scale(12), nullptr);
    EXPECT_EQ(tq_timeline_get_scale(-1), nullptr);
}

TEST(Scale, FindName)
{
    // Lookup ignores ASCII case but needs the whole name: a trailing space, a prefix, an empty
    // string and null all give -1.
    EXPECT_EQ(tq_timeline_find_scale_name("Ionian"), 1);
    EXPECT_EQ(tq_timeline_find_scale_name("IONIAN"), 1);
    EXPECT_EQ(tq_timeline_find_scale_name("HarmonicMinor"), 11);
    EXPECT_EQ(tq_timeline_find_scale_name("ionian "), -1);
    EXPECT_EQ(tq_timeline_find_scale_name("ionia"), -1);
    EXPECT_EQ(tq_timeline_find_scale_name(""), -1);
    EXPECT_EQ(tq_timeline_find_scale_name(nullptr), -1);
    const std::string long_name(300, 'a');
    EXPECT_EQ(tq_timeline_find_scale_name(long_name.c_str()), -1);
    // Only ASCII letters fold: a byte above 0x7f stays as it is.
    EXPECT_EQ(tq_timeline_find_scale_name("ioni\xc1n"), -1);
}

// Each case starts from a scale {5, 6} with octave 3, so every field the parse writes is visible.
// The result is the number of bytes consumed: 17 for the full text, and 7 for "12 0 2 " with its
// trailing space. It is 6 where a tab, a newline, a NUL or the length stops the parse. "12.9 1"
// gives octave 12, so the octave is kept as a whole number. Octaves 1 and 63 are accepted.
TEST(Scale, SetStringTable)
{
    struct Case {
        const char *text;
        int len; // -1: the text's strlen
        int result;
        int octave_length;
        std::vector<double> notes;
    };
    const std::vector<double> ionian{0, 2, 4, 5, 7, 9, 11};
    const std::vector<double> chromatic{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const Case cases[] = {
        {"12 0 2 4 5 7 9 11", -1, 17, 12, ionian},
        {"ionian", -1, 6, 12, ionian},
        {"IONIAN", -1, 6, 12, ionian},
        {"chromatic", -1, 9, 12, chromatic},
        {"Chromatic", -1, 9, 12, chromatic},
        {"CHROMATIC", -1, 9, 12, chromatic},
        {"minorpenta", -1, 10, 12, {0, 3, 5, 7, 10}},
        // The name is read within the given length only.
        {"ionianXYZ", 6, 6, 12, ionian},
        {"12", -1, 2, 12, {}},
        {"12.9 1", -1, 6, 12, {1}},
        {"7 0 2.5 4", -1, 9, 7, {0, 2.5, 4}},
        {"12 0 2 ", -1, 7, 12, {0, 2}},
        {"12 0 2\tand more", -1, 6, 12, {0, 2}},
        {"12 0 2\n5", -1, 6, 12, {0, 2}},
        {"12 0 2 4 5", 6, 6, 12, {0, 2}},
        {"12 0 2\0 x", 9, 6, 12, {0, 2}},
        {"1 0", -1, 3, 1, {0}},
        {"63 0", -1, 4, 63, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        tq_timeline_scale s = scale_of({5, 6}, 3);
        const int len = c.len < 0 ? (int)strlen(c.text) : c.len;
        EXPECT_EQ(tq_timeline_scale_set_string(&s, c.text, len), c.result);
        EXPECT_EQ(s.octave_length, c.octave_length);
        EXPECT_EQ(notes_of(s), c.notes);
    }
}

// Each text fails with TQ_TIMELINE_ERR_GENERIC. memcmp over the whole record shows nothing was
// stored, even where a valid prefix came first. Rejected here: a stray character, a comma, octave
// 64, 0, fractional or negative, a leading space, a trailing space after a name, a negative note,
// and a name cut short.
TEST(Scale, InvalidTextsLeaveTheScaleUnchanged)
{
    const char *texts[] = {
        "12 0 2 x", "12 0 2,4", "64 0 1",  "64 0",    "0 0 1",     "0.5 0",  "-12 0",
        " 12 0",    "x",        "ionian ", "12 0 -2", "12 0 \xff", "ionian", // with a length of 3 below: "ion"
    };
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) {
        SCOPED_TRACE(texts[i]);
        tq_timeline_scale s = scale_of({1, 4, 6}, 9);
        const tq_timeline_scale before = s;
        // Only the last text is passed with length 3, leaving "ion", which is not a full name.
        const int len = i + 1 == sizeof texts / sizeof texts[0] ? 3 : (int)strlen(texts[i]);
        EXPECT_EQ(tq_timeline_scale_set_string(&s, texts[i], len), TQ_TIMELINE_ERR_GENERIC);
        EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
    }
}

// A null text, a length of 0 or below, and an empty string all return 0 and set both length and
// octave to 0.
TEST(Scale, EmptyTextClearsTheScale)
{
    const struct {
        const char *text;
        int len;
    } cases[] = {{nullptr, 5}, {"12 0", 0}, {"12 0", -4}, {"", 5}};
    for (const auto &c : cases) {
        tq_timeline_scale s = scale_of({1, 4, 6}, 9);
        EXPECT_EQ(tq_timeline_scale_set_string(&s, c.text, c.len), 0);
        EXPECT_EQ(s.length, 0);
        EXPECT_EQ(s.octave_length, 0);
        EXPECT_EQ(s.notes[1], 4.0); // entries are not cleared
    }
}

// The text holds 70 values after the octave; parsing keeps 64 and returns the offset just after
// the 64th. That offset is 2 for "12", plus 2 bytes each for " 0" to " 9" and 3 each for " 10" to
// " 63": 2 + 20 + 162 = 184.
TEST(Scale, TextKeepsTheFirst64Values)
{
    std::string text = "12";
    for (int i = 0; i < 70; i++)
        text.append(" ").append(std::to_string(i));
    size_t after_64 = 2;
    for (int i = 0; i < 64; i++)
        after_64 += 1 + std::to_string(i).size();
    tq_timeline_scale s;
    EXPECT_EQ(tq_timeline_scale_set_string(&s, text.c_str(), (int)text.size()), (int)after_64);
    ASSERT_EQ(s.length, 64);
    EXPECT_EQ(s.notes[63], 63.0);
}

// Texts arrive from documents and OSC without a terminator: the readers of all three kinds
// stay inside the given length (checked by the address sanitizer build).
TEST(TextForm, ReadsOnlyTheGivenBytes)
{
    const char *texts[] = {"ionian", "et24", "12 0 2 4", "2 0 1.5", "-7 0 4 7", "12 0 2 ", "12.", "7 1 x"};
    for (const char *t : texts) {
        const size_t len = strlen(t);
        std::vector<char> exact(t, t + len); // no NUL after the last byte
        tq_timeline_scale s = scale_of({1}, 12);
        tq_timeline_tuning tu;
        tq_timeline_tuning_set_default(&tu);
        tq_timeline_chord c;
        tq_timeline_chord_set_default(&c);
        const int rs = tq_timeline_scale_set_string(&s, exact.data(), (int)len);
        const int rt = tq_timeline_tuning_set_string(&tu, exact.data(), (int)len);
        const int rc = tq_timeline_chord_set_string(&c, exact.data(), (int)len);
        EXPECT_TRUE(rs == TQ_TIMELINE_ERR_GENERIC || (rs >= 0 && rs <= (int)len)) << t;
        EXPECT_TRUE(rt == TQ_TIMELINE_ERR_GENERIC || (rt >= 0 && rt <= (int)len)) << t;
        EXPECT_TRUE(rc == TQ_TIMELINE_ERR_GENERIC || (rc >= 0 && rc <= (int)len)) << t;
    }
    // A name given without a terminator still matches table row 1.
    std::vector<char> ionian{'i', 'o', 'n', 'i', 'a', 'n'};
    tq_timeline_scale s;
    EXPECT_EQ(tq_timeline_scale_set_string(&s, ionian.data(), 6), 6);
    EXPECT_EQ(tq_timeline_scale_cmp(&s, tq_timeline_get_scale(1)), 0);
}

// Printing returns the full length, 73, whatever the buffer size, and writes at most size bytes
// including the NUL. Size 10 keeps 9 characters and leaves buf[10] untouched, and size 11 also
// keeps the following space. Size 0 or negative writes nothing, and a null buffer only measures.
TEST(Scale, GetStringIsBounded)
{
    tq_timeline_scale s;
    tq_timeline_scale_set_default(&s);
    const std::string full = "12.000000 0.000000 2.000000 4.000000 5.000000 7.000000 9.000000 11.000000";
    EXPECT_EQ(text_of(s), full);
    EXPECT_EQ(tq_timeline_scale_get_string(&s, nullptr, 100), 73);

    char buf[16];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(tq_timeline_scale_get_string(&s, buf, 10), 73);
    EXPECT_STREQ(buf, "12.000000");
    EXPECT_EQ(buf[10], 'z');

    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(tq_timeline_scale_get_string(&s, buf, 11), 73);
    EXPECT_STREQ(buf, "12.000000 ");

    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(tq_timeline_scale_get_string(&s, buf, 0), 73);
    EXPECT_EQ(tq_timeline_scale_get_string(&s, buf, -5), 73);
    EXPECT_EQ(buf[0], 'z');

    // With no notes only the octave is printed.
    EXPECT_EQ(text_of(scale_of({}, 12)), "12.000000");
}

TEST(Scale, TextRoundTrip)
{
    // Every table row, printed and parsed back, consumes the whole text and compares equal, so the
    // six-decimal form keeps these values.
    for (int i = 0; i < tq_timeline_get_num_scales(); i++) {
        const tq_timeline_scale &row = *tq_timeline_get_scale(i);
        const std::string text = text_of(row);
        tq_timeline_scale back;
        EXPECT_EQ(tq_timeline_scale_set_string(&back, text.c_str(), (int)text.size()), (int)text.size());
        EXPECT_EQ(tq_timeline_scale_cmp(&back, &row), 0) << text;
    }
}

// Null notes fill the count with zeros and return it, and a negative octave is clamped to 0; a
// negative count gives 0. Copy clamps a length of 100 to 64 and an octave of -5 to 0.
TEST(Scale, SetAndCopyClamp)
{
    tq_timeline_scale s;
    for (double &n : s.notes)
        n = 7.0;
    EXPECT_EQ(tq_timeline_scale_set(&s, nullptr, 3, -4), 3);
    EXPECT_EQ(notes_of(s), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(s.notes[3], 7.0);
    EXPECT_EQ(s.octave_length, 0);
    EXPECT_EQ(tq_timeline_scale_set(&s, nullptr, -3, 5), 0);

    tq_timeline_scale src;
    for (int i = 0; i < 64; i++)
        src.notes[i] = i;
    src.length = 100;
    src.octave_length = -5;
    tq_timeline_scale dst;
    EXPECT_EQ(tq_timeline_scale_copy(&dst, &src), 64);
    EXPECT_EQ(dst.length, 64);
    EXPECT_EQ(dst.octave_length, 0);
    EXPECT_EQ(dst.notes[63], 63.0);

    // Only the first length entries travel.
    src.length = 2;
    for (double &n : dst.notes)
        n = -1.0;
    EXPECT_EQ(tq_timeline_scale_copy(&dst, &src), 2);
    EXPECT_EQ(dst.notes[1], 1.0);
    EXPECT_EQ(dst.notes[2], -1.0);
}

// Comparison goes by length first and then note by note. Penta (5 notes) sorts before ionian (7),
// and octave length also counts, so 12 sorts before 13. A NaN note is neither less nor more, so
// those two scales compare equal.
TEST(Scale, Ordering)
{
    const tq_timeline_scale ionian = *tq_timeline_get_scale(1);
    const tq_timeline_scale penta = *tq_timeline_get_scale(9);
    EXPECT_EQ(tq_timeline_scale_cmp(&penta, &ionian), -1); // shorter first
    EXPECT_EQ(tq_timeline_scale_cmp(&ionian, &penta), 1);
    EXPECT_EQ(tq_timeline_scale_cmp(&ionian, &ionian), 0);
    const tq_timeline_scale dorian = *tq_timeline_get_scale(2);
    EXPECT_EQ(tq_timeline_scale_cmp(&dorian, &ionian), -1); // 3 < 4 at index 2
    tq_timeline_scale wide = ionian;
    wide.octave_length = 13;
    EXPECT_EQ(tq_timeline_scale_cmp(&ionian, &wide), -1);
    tq_timeline_scale nan_note = ionian;
    nan_note.notes[3] = NAN;
    EXPECT_EQ(tq_timeline_scale_cmp(&nan_note, &ionian), 0);
}

// A shift of 1 drops the first note and appends it an octave up (0 becomes 12). A shift of -1
// removes the last note and prepends it an octave down (11 becomes -1). A shift of 7, the scale's
// length, moves every note by 12.
TEST(Scale, Shift)
{
    tq_timeline_scale s = *tq_timeline_get_scale(1);
    tq_timeline_scale_shift(&s, 1);
    EXPECT_EQ(notes_of(s), (std::vector<double>{2, 4, 5, 7, 9, 11, 12}));

    s = *tq_timeline_get_scale(1);
    tq_timeline_scale_shift(&s, -1);
    EXPECT_EQ(notes_of(s), (std::vector<double>{-1, 0, 2, 4, 5, 7, 9}));

    s = *tq_timeline_get_scale(1);
    tq_timeline_scale_shift(&s, 7);
    EXPECT_EQ(notes_of(s), (std::vector<double>{12, 14, 16, 17, 19, 21, 23}));

    // A shift of any size equals that many single shifts.
    for (int shift : {16, -16, 23, -30}) {
        tq_timeline_scale once = *tq_timeline_get_scale(1);
        tq_timeline_scale steps = once;
        tq_timeline_scale_shift(&once, shift);
        for (int i = 0; i < (shift < 0 ? -shift : shift); i++)
            tq_timeline_scale_shift(&steps, shift < 0 ? -1 : 1);
        EXPECT_EQ(notes_of(once), notes_of(steps)) << shift;
    }

    s = *tq_timeline_get_scale(1);
    // INT_MIN has no positive int counterpart; the test expects a finite note far below zero.
    tq_timeline_scale_shift(&s, INT_MIN);
    EXPECT_TRUE(std::isfinite(s.notes[0]));
    EXPECT_LT(s.notes[0], -1e8);

    tq_timeline_scale one = scale_of({3}, 12);
    tq_timeline_scale_shift(&one, 5);
    EXPECT_EQ(one.notes[0], 3.0);
}

// Flag 0 sorts ascending and 1 descending, and the repeated 1 is kept.
TEST(Scale, Sort)
{
    tq_timeline_scale s = scale_of({5, 1, 9, 1, 3}, 12);
    tq_timeline_scale_sort(&s, 0);
    EXPECT_EQ(notes_of(s), (std::vector<double>{1, 1, 3, 5, 9}));
    tq_timeline_scale_sort(&s, 1);
    EXPECT_EQ(notes_of(s), (std::vector<double>{9, 5, 3, 1, 1}));
}

// Copy writes exactly count entries, zero-fills when the source is null, and returns 0 for a
// negative count.
TEST(DoubleArray, CopyCompareAndText)
{
    double dst[3] = {7, 7, 7};
    const double src[3] = {1, 2, 3};
    EXPECT_EQ(tq_timeline_darray_copy(dst, src, 2), 2);
    EXPECT_EQ(dst[1], 2.0);
    EXPECT_EQ(dst[2], 7.0);
    EXPECT_EQ(tq_timeline_darray_copy(dst, nullptr, 3), 3);
    EXPECT_EQ(dst[2], 0.0);
    EXPECT_EQ(tq_timeline_darray_copy(dst, src, -1), 0);

    const double a[] = {1, 2, 3};
    const double b[] = {1, 2, 4};
    const double n[] = {1, NAN, 3};
    // Arrays order by length, then element by element. NaN compares equal, and a negative length
    // counts as empty.
    EXPECT_EQ(tq_timeline_darray_cmp(a, 2, b, 3), -1);
    EXPECT_EQ(tq_timeline_darray_cmp(b, 3, a, 2), 1);
    EXPECT_EQ(tq_timeline_darray_cmp(a, 3, b, 3), -1);
    EXPECT_EQ(tq_timeline_darray_cmp(b, 3, a, 3), 1);
    EXPECT_EQ(tq_timeline_darray_cmp(a, 3, n, 3), 0);
    EXPECT_EQ(tq_timeline_darray_cmp(a, -2, b, 0), 0);

    char buf[64];
    // Two values print as 17 characters joined by one space. An empty array prints the empty
    // string and returns 0.
    EXPECT_EQ(tq_timeline_darray_get_string(a, 2, buf, sizeof buf), 17);
    EXPECT_STREQ(buf, "1.000000 2.000000");
    EXPECT_EQ(tq_timeline_darray_get_string(a, 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    // Counting without storing.
    int count = -1;
    // With a null destination the values are only counted: " 1 2.5  3" consumes all 9 bytes,
    // including the leading and double spaces, and counts 3.
    EXPECT_EQ(tq_timeline_darray_set_string(nullptr, 64, &count, " 1 2.5  3", 9), 9);
    EXPECT_EQ(count, 3);
    // With room for 2, "1 2 3" stops after the second value and returns 3, the bytes of "1 2".
    double out[2];
    EXPECT_EQ(tq_timeline_darray_set_string(out, 2, &count, "1 2 3", 5), 3);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(out[1], 2.0);
    EXPECT_EQ(tq_timeline_darray_set_string(out, 2, nullptr, "", 0), 0);
}
