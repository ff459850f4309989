// External validators through the exit procedure, with validator libraries
// found by their bare names.
#include "extparser.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vespexit.h"

namespace {

// Passed through the block's untyped `pContext`, so nothing checks its layout at compile time.
// `wRow` picks the validator, while `nReturn` and `pszOutput` are what that validator reports
// back.
struct ValidatorTestRecord {
  uint16_t wRow;
  uint16_t wReserved;
  int32_t nReturn;
  const char* pszOutput;
};

// The call log of a loaded validator library.
std::string Log(const char* library)
{
  // RTLD_NOLOAD yields a handle only if the library is already resident, so asking for the log
  // cannot itself load it. The reference taken is dropped by `dlclose`.
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return "<not loaded>";
  auto log = reinterpret_cast<const char* (*)()>(dlsym(handle, "ValidatorLog"));
  std::string text = log != nullptr ? log() : "<no log>";
  dlclose(handle);
  return text;
}

struct Call {
  int result;
  RunParmBlock block;
};

// Runs one validator row; `preset` is the code the block holds beforehand. The caller frees any
// `pOutput` in the returned block.
Call Validate(uint16_t row, int32_t code, const char* output, int32_t preset = 0)
{
  ValidatorTestRecord record{row, 0, code, output};
  Call call{};
  call.block.dwSize = RUNPARMBLOCK_SIZE;
  call.block.pContext = &record;
  call.block.nReturn = preset;
  call.result = VespExitProc(nullptr, EXITKIND_VALIDATOR, nullptr, nullptr, &call.block);
  // `record` dies with this function, so the returned block must not keep pointing to it.
  call.block.pContext = nullptr;
  return call;
}

// Reading the log does not clear it, so the expected text grows with each call. The next test
// expects none of these entries, so each test needs a library with an empty log.
TEST(ExternalValidators, FirstLoadInitiatesTheLibraryOnce)
{
  Call first = Validate(3, 0, nullptr);
  EXPECT_EQ(first.result, 1);
  EXPECT_EQ(Log("libvarezarezaded.so"), "InitiateLibrary(null);HandleGroupStart;");
  Call later = Validate(5, 0, nullptr);
  EXPECT_EQ(later.result, 1);
  EXPECT_EQ(Log("libvarezarezaded.so"), "InitiateLibrary(null);HandleGroupStart;TerminateMap;");
  Validate(3, 0, nullptr);
  EXPECT_EQ(Log("libvarezarezaded.so"), "InitiateLibrary(null);HandleGroupStart;TerminateMap;HandleGroupStart;");
  EXPECT_NE(externalProcs[VALIDATOR_ROW_INITIATE], nullptr);
  EXPECT_EQ(externalModules[VALIDATOR_ROW_INITIATE], externalModules[3]);
}

TEST(ExternalValidators, RowsOutsideOneToSixDoNotInitiate)
{
  Validate(9, 0, nullptr);
  EXPECT_EQ(Log("libzonlc.so"), "ValidateXMLInput;");
  // Row 13 lives in the same library as rows 3 and 5, yet logs no InitiateLibrary: the row
  // decides, not the library.
  Validate(13, 0, nullptr);
  EXPECT_EQ(Log("libvarezarezaded.so"), "HandleXMLFreeInstance;");
}

TEST(ExternalValidators, FailedValidationOutputLosesTrailingLineEndsAndBlanks)
{
  Call call = Validate(1, -2, "bad input\r\n  ");
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.block.nReturn, -2);
  EXPECT_STREQ(static_cast<const char*>(call.block.pOutput), "bad input");
  // 9 characters of text plus CR, LF and two blanks make 13.
  EXPECT_EQ(call.block.dwOutputLen, 13u);  // the length field still counts them
  free(call.block.pOutput);

  // A blank in the first position stays.
  Call blank = Validate(1, 4, " ");
  // A positive code still gives 1; the -2 above gave 0.
  EXPECT_EQ(blank.result, 1);
  EXPECT_STREQ(static_cast<const char*>(blank.block.pOutput), " ");
  free(blank.block.pOutput);
}

TEST(ExternalValidators, SuccessLeavesTheOutputUntouched)
{
  Call call = Validate(2, 0, "fine\n");
  EXPECT_EQ(call.result, 1);
  EXPECT_STREQ(static_cast<const char*>(call.block.pOutput), "fine\n");
  free(call.block.pOutput);
}

TEST(ExternalValidators, MissingLibraryCallsNothing)
{
  // Row 0's library is not installed: the block keeps its code.
  EXPECT_EQ(Validate(0, 0, nullptr, -7).result, 0);
  // With nothing called, the result follows the preset code: -7 gives 0, 0 gives 1.
  EXPECT_EQ(Validate(0, 0, nullptr, 0).result, 1);
  EXPECT_EQ(externalModules[0], nullptr);
}

TEST(ExternalValidators, BadRecordOrRowFails)
{
  // Rows count from 0, so this is the first index past the end.
  Call row = Validate(VALIDATOR_ROWS, 0, nullptr);
  EXPECT_EQ(row.result, 0);
  EXPECT_EQ(row.block.nReturn, RESULT_NOT_FOUND);

  // The null `pContext` is what gets refused here: the next test also leaves `dwSize` at 0 and
  // succeeds.
  RunParmBlock block{};
  EXPECT_EQ(VespExitProc(nullptr, EXITKIND_VALIDATOR, nullptr, nullptr, &block), 0);
  EXPECT_EQ(block.nReturn, RESULT_NOT_FOUND);
}

TEST(ExternalValidators, AnyKindWithoutCommandGoesToTheValidators)
{
  ValidatorTestRecord record{10, 0, 0, nullptr};
  RunParmBlock block{};
  block.pContext = &record;
  EXPECT_EQ(VespExitProc(nullptr, EXITKIND_GET, nullptr, nullptr, &block), 1);
  EXPECT_EQ(Log("libzonlc.so"), "HandleItemData;");
}

}  // namespace
