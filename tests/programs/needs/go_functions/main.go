// SPDX-License-Identifier: MIT
// A Go program whose one assembly function counts bits with POPCNT, checked for nowhere.
package main

import "os"

// popcount is in popcount_amd64.s.
func popcount(x uint64) uint64

//go:noinline
func weight(args []string) uint64 {
	return popcount(uint64(len(args)))
}

func main() {
	os.Exit(int(weight(os.Args)) - 1)
}
