// SPDX-License-Identifier: MIT
// An AVX2 function picked at run time with is_x86_feature_detected!.
use std::hint::black_box;

#[target_feature(enable = "avx2")]
unsafe fn sum_avx2(v: &[u32]) -> u32 {
    v.iter().fold(0, |s, x| s.wrapping_add(*x))
}

fn sum_plain(v: &[u32]) -> u32 {
    v.iter().rev().fold(0, |s, x| s.wrapping_add(*x))
}

fn main() {
    let v: Vec<u32> = (0..4096).map(|i| black_box(i)).collect();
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
