// SPDX-License-Identifier: MIT
// A loop in Go; with GOAMD64=v3 the runtime refuses to start on an older processor.
package main

var v [4096]uint32

func main() {
	for i := range v {
		v[i] = uint32(i)
	}
	var s uint32
	for _, x := range v {
		s += x
	}
	println(s)
	if s != 4095*4096/2 {
		panic("wrong result")
	}
}
