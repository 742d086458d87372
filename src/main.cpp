// SPDX-License-Identifier: GPL-3.0-or-later
#include "trovadex.h"

// Passes the arguments on unchanged; trovadex_main's result becomes the exit status.
int main(int argc, char** argv) {
    return trovadex_main(argc, argv);
}
