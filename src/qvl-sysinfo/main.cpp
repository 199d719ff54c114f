// SPDX-License-Identifier: MIT
#include "system_report.h"

// Arguments are deliberately not read: the report takes no input.
int main() {
    return qvl::run_report();
}
