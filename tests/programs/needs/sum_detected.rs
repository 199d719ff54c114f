// SPDX-License-Identifier: MIT
// An AVX2 function picked at run time with is_x86_feature_detected!.
#[target_feature(enable = "avx2")]
unsafe fn sum_avx2(v: &[u32]) -> u32 {
    v.iter().fold(0, |s, x| s.wrapping_add(*x))
}

fn sum_plain(v: &[u32]) -> u32 {
    v.iter().rev().fold(0, |s, x| s.wrapping_add(*x))
}

fn main() {
    // The count of arguments (1 with none) keeps the compiler from summing at build time.
    let n = std::env::args().count() as u32;
    let v: Vec<u32> = (0..4096).map(|i| i * n).collect();
    let s = if is_x86_feature_detected!("avx2") {
        unsafe { sum_avx2(&v) }
    } else {
        sum_plain(&v)
    };
    println!("{}", s);
    if s != 4095 * 4096 / 2 {
        eprintln!("wrong result");
        std::process::exit(1);
    }
}
