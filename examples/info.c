/* A minimal host: prints what the library says about itself through the public header. */
#include <stdio.h>

#include "tembric.h"

int main(void)
{
    int i;
    printf("version %s\n", tembric_get_version());
    printf("revision %s\n", tembric_get_git_revision());
    printf("build type %s\n", tembric_get_build_type());
    printf("script support %s\n", tembric_get_script_support());
    for (i = 0; i < tembric_get_num_licenses(); i++)
        printf("licence %s\n", tembric_get_license_name(i));
    return 0;
}
