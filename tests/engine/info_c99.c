/* A C99 host built against the public header alone, checking what the library reports. */
#include <stdio.h>
#include <string.h>

#include "tembric.h"

/* Counts failed checks; main turns any nonzero count into exit status 1. */
static int failures = 0;

/* Prints the label and counts the failure without stopping, so every later check still runs. */
static void check(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

/* Accepts only exactly 40 characters of 0-9 or a-f, so upper-case hex fails; a NULL or
   wrong-length string returns 0 before any indexing. */
static int is_revision(const char *s)
{
    size_t i;
    if (!s || strlen(s) != 40)
        return 0;
    for (i = 0; i < 40; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')))
            return 0;
    return 1;
}

/* Events and parameters as a C host reaches them. */
static void check_engine(void)
{
    tembric_engine *engine = tembric_new();
    tembric_osc_value in[2], out[2];
    tembric_event record;
    uint8_t msg[64];
    const char *address = NULL;
    int address_len = 0, num = 0, size;
    int64_t lookahead = 0;
    check(engine != NULL, "engine");
    /* Returning here keeps a NULL engine out of every call below. */
    if (!engine)
        return;
    /* OSC strings carry an explicit length, here 2 for "tr". */
    in[0].s.len = 2;
    in[0].s.data = "tr";
    in[1].i = 1;
    /* The return value is the encoded byte count; decode and push below must each report that same
       count. */
    size = tembric_osc_message_encode(msg, (int)sizeof msg, "/status", 7, "si", 2, in, NULL);
    check(size > 0, "encode");
    /* The out array is sized 2 and 2 is passed as its capacity, so num can report at most two
       values. */
    check(tembric_osc_message_decode(msg, size, &address, &address_len, NULL, NULL, 2, out, &num) == size, "decode");
    check(num == 2 && out[1].i == 1 && address_len == 7, "decoded values");
    check(tembric_event_push(engine, -1, 0, (const char *)msg, size) == size, "push to the engine");
    /* NULL data with a nonzero size must be rejected rather than read. */
    check(tembric_event_push(engine, -1, 0, NULL, size) == TEMBRIC_ERR_INVALID_VALUE, "push NULL data");
    check(tembric_event_poll_begin(engine) == 0, "nothing to poll");
    check(tembric_event_poll(engine, -1, -1, NULL) == NULL, "negative poll index");
    check(tembric_event_poll_end(engine, 0) == 0, "poll end");
    check(strcmp(tembric_get_param_name(engine, -1, 0), "sample_rate") == 0, "engine parameter name");
    check(tembric_set_param_int(engine, -1, tembric_find_param(engine, -1, "lookahead"), 50000) == 0, "lookahead");
    /* Index 7 is read directly, so this also checks that find_param gave "lookahead" index 7. */
    check(tembric_get_param_int(engine, -1, 7, &lookahead) == 0 && lookahead == 50000, "lookahead read");
    check(tembric_get_time_from_beats(engine, 0, 1.0) == -3.0, "conversion without a track");
    check(tembric_track_fade(engine, 0.5f, 0, 1000, true) == TEMBRIC_ERR_NOT_FOUND, "fade without a track");
    /* Zeroing first leaves every field not set below at 0. */
    memset(&record, 0, sizeof record);
    record.type = TEMBRIC_EVENT_TYPE_OSC;
    record.is_theme = 1;
    check(tembric_evstruct_get_type(&record) == TEMBRIC_EVENT_TYPE_OSC && tembric_evstruct_get_is_theme(&record),
          "record getters");
    tembric_free(engine);
}

int main(void)
{
    /* The order must match the library's licence indexes 0..4. */
    static const char *const names[5] = {"LICENSE", "LICENSE.cjson", "LICENSE.sfizz", "LICENSE.libsamplerate",
                                         "LICENSE.fverb"};
    int i;
    check(strcmp(tembric_get_version(), "0.1.0") == 0, "version");
    check(strcmp(tembric_get_build_type(), "Release") == 0, "build type");
    check(strcmp(tembric_get_script_support(), "luajit-v2.1") == 0, "script support");
    check(is_revision(tembric_get_git_revision()), "revision is 40 lower-case hex characters");
    check(tembric_get_num_licenses() == 5, "five licences");
    for (i = 0; i < 5; i++) {
        check(tembric_get_license_name(i) && strcmp(tembric_get_license_name(i), names[i]) == 0, names[i]);
        /* A length over 100 only shows the text is more than a stub. */
        check(tembric_get_license_text(i) && strlen(tembric_get_license_text(i)) > 100, "licence text");
    }
    check(tembric_get_license_name(5) == NULL && tembric_get_license_name(-1) == NULL, "name outside 0..4");
    check(tembric_get_license_text(5) == NULL && tembric_get_license_text(-1) == NULL, "text outside 0..4");
    check(strcmp(tembric_string_error(TEMBRIC_ERR_BUSY), "Busy") == 0, "Busy");
    check(strcmp(tembric_string_error(-9), "Unknown") == 0, "-9 is Unknown");
    /* 0 and the undefined -9 both fall outside the named codes and get "Unknown". */
    check(strcmp(tembric_string_error(0), "Unknown") == 0, "0 is Unknown");
    check_engine();
    printf("%d failed\n", failures);
    return failures ? 1 : 0;
}
