// SPDX-License-Identifier: GPL-3.0-or-later
// The cost of starting and ending a C++ program that does nothing: the yardstick of a short run.
int main() {
    return 0;
}
