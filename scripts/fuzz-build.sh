# Sourced by run-tests and scripts/fuzz: configures and builds the fuzz
# targets in build/fuzz with clang (AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer). Sets vesp_fuzz_built=1 when they were built, 0 when clang++
# or its libFuzzer runtime is missing (then nothing is done).
vesp_fuzz_built=0
if command -v clang++ >/dev/null 2>&1 &&
   echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
     clang++ -fsanitize=fuzzer -x c++ - -o /dev/null >/dev/null 2>&1; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVESP_SANITIZE=ON -DVESP_FUZZ=ON >/dev/null
  cmake --build build/fuzz -j "${jobs:-$(nproc)}" --target fuzz_targets
  vesp_fuzz_built=1
fi
