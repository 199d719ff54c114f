// SPDX-License-Identifier: MIT
// AES in Go, whose assembly the package uses only where the processor has AES-NI: its
// methods are reached through interface tables picked behind that check, and the cipher's
// constructor through a function value kept in data, as crypto/tls keeps its suites.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"encoding/hex"
)

var makers = []func([]byte) (cipher.Block, error){aes.NewCipher}

func main() {
	// FIPS-197, appendix C.1.
	key, _ := hex.DecodeString("000102030405060708090a0b0c0d0e0f")
	plain, _ := hex.DecodeString("00112233445566778899aabbccddeeff")
	block, err := makers[0](key)
	if err != nil {
		panic(err)
	}
	out := make([]byte, 16)
	block.Encrypt(out, plain)
	if hex.EncodeToString(out) != "69c4e0d86a7b0430d8cdb78070b4c55a" {
		panic("wrong result")
	}
	gcm, err := cipher.NewGCM(block)
	if err != nil {
		panic(err)
	}
	sealed := gcm.Seal(nil, make([]byte, gcm.NonceSize()), plain, nil)
	opened, err := gcm.Open(nil, make([]byte, gcm.NonceSize()), sealed, nil)
	if err != nil || hex.EncodeToString(opened) != hex.EncodeToString(plain) {
		panic("wrong result")
	}
	println(hex.EncodeToString(out))
}
