// SPDX-License-Identifier: MIT
// A loop the compiler vectorizes for whatever target-cpu it is given.
use std::hint::black_box;

fn main() {
    let v: Vec<u32> = (0..4096).map(|i| black_box(i)).collect();
    let s: u32 = v.iter().map(|x| x.wrapping_mul(3)).fold(0, u32::wrapping_add) / 3;
    println!("{}", s);
    if s != 4095 * 4096 / 2 {
        eprintln!("wrong result");
        std::process::exit(1);
    }
}
