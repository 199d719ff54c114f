// SPDX-License-Identifier: MIT
#include "textflag.h"

// func popcount(x uint64) uint64
TEXT ·popcount(SB), NOSPLIT, $0-16
	MOVQ x+0(FP), AX
	POPCNTQ AX, AX
	MOVQ AX, ret+8(FP)
	RET
