/* A C99 host built against the public header alone, checking what the library reports. */
#include <stdio.h>
#include <string.h>

#include "tembric.h"

static int failures = 0;

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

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

int main(void)
{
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
        check(tembric_get_license_text(i) && strlen(tembric_get_license_text(i)) > 100, "licence text");
    }
    check(tembric_get_license_name(5) == NULL && tembric_get_license_name(-1) == NULL, "name outside 0..4");
    check(tembric_get_license_text(5) == NULL && tembric_get_license_text(-1) == NULL, "text outside 0..4");
    check(strcmp(tembric_string_error(TEMBRIC_ERR_BUSY), "Busy") == 0, "Busy");
    check(strcmp(tembric_string_error(-9), "Unknown") == 0, "-9 is Unknown");
    check(strcmp(tembric_string_error(0), "Unknown") == 0, "0 is Unknown");
    printf("%d failed\n", failures);
    return failures ? 1 : 0;
}
