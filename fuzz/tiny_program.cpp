// SPDX-License-Identifier: MIT
// A seed for the binary reader's fuzzer: a program small enough to mutate, with a call, a
// branch and a vector instruction.
extern "C" int add(int a, int b) {
    return a > b ? a + b : a - b;
}

extern "C" void _start() {
    volatile float x = 1.0F;
    x = x * x;
    add(1, 2);
    for (;;) {
    }
}
