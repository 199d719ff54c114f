// SPDX-License-Identifier: MIT
// A loop the compiler vectorizes for whatever target-cpu it is given.
fn main() {
    // The count of arguments (1 with none) keeps the compiler from summing at build time.
    let n = std::env::args().count() as u32;
    let v: Vec<u32> = (0..4096).map(|i| i * n).collect();
    let s: u32 = v.iter().map(|x| x.wrapping_mul(3)).fold(0, u32::wrapping_add) / 3;
    println!("{}", s);
    if s != 4095 * 4096 / 2 {
        eprintln!("wrong result");
        std::process::exit(1);
    }
}
