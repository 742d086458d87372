#include "trovadex.h"

int main(int argc, char** argv) {
    return trovadex_main(argc, argv);
}
