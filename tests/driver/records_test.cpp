// Byte layouts of the records shared with the engine, the launcher and the
// outside libraries.
#include <gtest/gtest.h>

#include "cardinfo.h"
#include "cardrunstate.h"
#include "deferredcleanup.h"
#include "launchsvc.h"
#include "maprun.h"
#include "success.h"
#include "threadparam.h"
#include "watch.h"
#include "vesptest.h"

namespace {

// Pins the byte size and selected field offsets of records that separately built code reads and
// writes, so a moved, resized or reordered field fails a test instead of corrupting data at run
// time. Each layout check takes a record type, its expected size and a list of field offsets. The
// tests share no state and can run in any order, but their numbers depend on each other, because
// some records are embedded in others and growing an inner one shifts what follows it. The last
// test covers bit positions in a warning mask instead of offsets.
TEST(RecordLayout, EngineCardRecords) {
  // The stat and ovr members both start at offset 0, so they are two views of the same bytes.
  // Writing stat.dwSize also changes ovr.nRetryInterval, since both lie at offset 4, and a reader
  // must know which view was filled in.
  VESP_EXPECT_LAYOUT(ERRORSTATINFO, 20,
                     {VESP_FIELD(ERRORSTATINFO, stat.dwTime, 0), VESP_FIELD(ERRORSTATINFO, stat.dwSize, 4),
                      VESP_FIELD(ERRORSTATINFO, ovr.nRetryCount, 0),
                      VESP_FIELD(ERRORSTATINFO, ovr.nRetryInterval, 4),
                      VESP_FIELD(ERRORSTATINFO, ovr.bRollback, 8), VESP_FIELD(ERRORSTATINFO, ovr.wDelete, 12),
                      VESP_FIELD(ERRORSTATINFO, ovr.bWorkOrAppend, 14)});
  // The character arrays set most of these offsets: szCardName has 33 bytes (5 to 38) and
  // szBackupPath 256 (2176 to 2432). The esi member starts at the odd offset 2089, so its contents
  // can't be assumed to be aligned. The last field, pDisplay, takes the eight bytes from 8064 to
  // 8072, which is the pointer width of a 64-bit build.
  VESP_EXPECT_LAYOUT(CARDINFO, 8072,
                     {VESP_FIELD(CARDINFO, wCardNumber, 0),      VESP_FIELD(CARDINFO, wAdapterType, 2),
                      VESP_FIELD(CARDINFO, bFlags, 4),           VESP_FIELD(CARDINFO, szCardName, 5),
                      VESP_FIELD(CARDINFO, szCommand, 38),       VESP_FIELD(CARDINFO, esi, 2089),
                      VESP_FIELD(CARDINFO, bNoBurst, 2112),      VESP_FIELD(CARDINFO, dwLauncher, 2116),
                      VESP_FIELD(CARDINFO, bBackup, 2120),       VESP_FIELD(CARDINFO, bBackupAlways, 2124),
                      VESP_FIELD(CARDINFO, bBackupInMapDir, 2128), VESP_FIELD(CARDINFO, bBackupAppend, 2132),
                      VESP_FIELD(CARDINFO, bRollback, 2136),     VESP_FIELD(CARDINFO, bRetryGiven, 2140),
                      VESP_FIELD(CARDINFO, bWarningsAllowed, 2144), VESP_FIELD(CARDINFO, wAction, 2148),
                      VESP_FIELD(CARDINFO, wScope, 2150),        VESP_FIELD(CARDINFO, wRetryCount, 2152),
                      VESP_FIELD(CARDINFO, wRetryInterval, 2154), VESP_FIELD(CARDINFO, dwFetchUnit, 2156),
                      VESP_FIELD(CARDINFO, bUniqueBackup, 2160), VESP_FIELD(CARDINFO, wBackupPathKind, 2164),
                      VESP_FIELD(CARDINFO, wOverrideMask, 2166), VESP_FIELD(CARDINFO, bSetting, 2168),
                      VESP_FIELD(CARDINFO, szBackupPath, 2176),  VESP_FIELD(CARDINFO, szMapText, 2432),
                      VESP_FIELD(CARDINFO, pDisplay, 8064)});
  // Arrays of card records are packed end to end.
  CARDINFO cards[2];
  // The casts to char* make the subtraction count bytes; subtracting the CARDINFO pointers
  // directly would give 1. Code that steps through a card array built elsewhere relies on this
  // stride, so a size change would misplace every card after the first.
  EXPECT_EQ(reinterpret_cast<char*>(&cards[1]) - reinterpret_cast<char*>(&cards[0]), 8072);
  // Offsets 0, 68 and 136 have no entry in this list, so a change there shows up only if it moves
  // a listed field or alters the total. The two path arrays at 160 and 424 span 264 bytes each.
  // Other records here carry an exeOpts member, so a new size has to be carried through to their
  // offsets as well.
  VESP_EXPECT_LAYOUT(EXEOPTS, 1224,
                     {VESP_FIELD(EXEOPTS, wOutputTraceKind, 2),   VESP_FIELD(EXEOPTS, dwTraceFirst, 4),
                      VESP_FIELD(EXEOPTS, dwTraceLast, 8),        VESP_FIELD(EXEOPTS, dwWarningMask, 12),
                      VESP_FIELD(EXEOPTS, dwWorkFileMode, 16),    VESP_FIELD(EXEOPTS, bAuditOn, 20),
                      VESP_FIELD(EXEOPTS, bUniqueAudit, 24),      VESP_FIELD(EXEOPTS, dwDataAuditLevel, 28),
                      VESP_FIELD(EXEOPTS, bAppendAudit, 32),      VESP_FIELD(EXEOPTS, dwExecSummaryLevel, 36),
                      VESP_FIELD(EXEOPTS, dwMapSettingsLevel, 40), VESP_FIELD(EXEOPTS, dwDataSettingsLevel, 44),
                      VESP_FIELD(EXEOPTS, dwBurstLogLevel, 48),   VESP_FIELD(EXEOPTS, bAuditInMapDir, 52),
                      VESP_FIELD(EXEOPTS, bTraceOn, 56),          VESP_FIELD(EXEOPTS, bTraceInMapDir, 60),
                      VESP_FIELD(EXEOPTS, bDefaultAuditName, 64), VESP_FIELD(EXEOPTS, bTraceInputs, 72),
                      VESP_FIELD(EXEOPTS, bTraceOutputs, 76),     VESP_FIELD(EXEOPTS, bTraceSummary, 80),
                      VESP_FIELD(EXEOPTS, bValidateFirstError, 84), VESP_FIELD(EXEOPTS, dwIgnoreRestrictions, 88),
                      VESP_FIELD(EXEOPTS, bIgnorePresentation, 92), VESP_FIELD(EXEOPTS, bIgnoreSize, 96),
                      VESP_FIELD(EXEOPTS, bDeleteWork, 100),      VESP_FIELD(EXEOPTS, bWorkInMapDir, 104),
                      VESP_FIELD(EXEOPTS, bBurstRestart, 108),    VESP_FIELD(EXEOPTS, bAuditInMemory, 112),
                      VESP_FIELD(EXEOPTS, bSizedMemAudit, 116),   VESP_FIELD(EXEOPTS, bRetryOn, 120),
                      VESP_FIELD(EXEOPTS, bValidationApplies, 124), VESP_FIELD(EXEOPTS, bCenturyOn, 128),
                      VESP_FIELD(EXEOPTS, dwWarnings, 132),       VESP_FIELD(EXEOPTS, bDefaultTraceName, 140),
                      VESP_FIELD(EXEOPTS, wCenturyYear, 144),     VESP_FIELD(EXEOPTS, wTraceInputCard, 146),
                      VESP_FIELD(EXEOPTS, wTraceOutputCard, 148), VESP_FIELD(EXEOPTS, wRetryCount, 150),
                      VESP_FIELD(EXEOPTS, wRetryInterval, 152),   VESP_FIELD(EXEOPTS, wPageSizeKB, 154),
                      VESP_FIELD(EXEOPTS, wPageCount, 156),       VESP_FIELD(EXEOPTS, wBurstRestart, 158),
                      VESP_FIELD(EXEOPTS, szAuditPath, 160),      VESP_FIELD(EXEOPTS, szTracePath, 424),
                      VESP_FIELD(EXEOPTS, szWorkDir, 688)});
}

TEST(RecordLayout, MapRunRecords) {
  // The four pointers come first, then the 32-bit values, the 16-bit values and the single bytes.
  // bSizeAudit at 64 is followed by a gap up to 72, because pProfile needs eight-byte alignment.
  // The hAudit slot is four bytes wide (48 to 52), so it can't hold a pointer-sized handle.
  VESP_EXPECT_LAYOUT(MapOptionBlock, 80,
                     {VESP_FIELD(MapOptionBlock, pCardInfo, 0),     VESP_FIELD(MapOptionBlock, pszWorkPrefix, 8),
                      VESP_FIELD(MapOptionBlock, pszTraceFile, 16), VESP_FIELD(MapOptionBlock, pszHfnFile, 24),
                      VESP_FIELD(MapOptionBlock, dwTraceFirst, 32), VESP_FIELD(MapOptionBlock, dwTraceLast, 36),
                      VESP_FIELD(MapOptionBlock, dwPageSize, 40),   VESP_FIELD(MapOptionBlock, dwCardCount, 44),
                      VESP_FIELD(MapOptionBlock, hAudit, 48),       VESP_FIELD(MapOptionBlock, wPageCount, 52),
                      VESP_FIELD(MapOptionBlock, wTraceInput, 54),  VESP_FIELD(MapOptionBlock, wTraceOutput, 56),
                      VESP_FIELD(MapOptionBlock, wValidateFirstError, 58), VESP_FIELD(MapOptionBlock, wCentury, 60),
                      VESP_FIELD(MapOptionBlock, bTraceBits, 62),   VESP_FIELD(MapOptionBlock, bValidationIgnore, 63),
                      VESP_FIELD(MapOptionBlock, bSizeAudit, 64),   VESP_FIELD(MapOptionBlock, pProfile, 72)});
  // The opts member closes the record: 8104 plus the 80 bytes of a MapOptionBlock gives 8184.
  // exeOpts sits at 132, a multiple of four but not of eight, so giving EXEOPTS a pointer or
  // another member with eight-byte alignment would push it to a new offset.
  VESP_EXPECT_LAYOUT(MAPSTORUN, 8184, {VESP_FIELD(MAPSTORUN, exeOpts, 132), VESP_FIELD(MAPSTORUN, opts, 8104)});
  // Here and in the next check just the leading pointer and the total size are pinned. Swapping
  // two later fields of equal width would still pass.
  VESP_EXPECT_LAYOUT(MapRunList, 592, {VESP_FIELD(MapRunList, pMaps, 0)});
  VESP_EXPECT_LAYOUT(RunParmExtension, 168, {VESP_FIELD(RunParmExtension, pMapSet, 0)});
  VESP_EXPECT_LAYOUT(ProfileRecord, 24,
                     {VESP_FIELD(ProfileRecord, wTon, 2), VESP_FIELD(ProfileRecord, wFval, 4),
                      VESP_FIELD(ProfileRecord, wTval, 6), VESP_FIELD(ProfileRecord, wFson, 8),
                      VESP_FIELD(ProfileRecord, wTson, 10), VESP_FIELD(ProfileRecord, dwDlm, 12),
                      VESP_FIELD(ProfileRecord, pszOutFile, 16)});
  // szMessage has 99 bytes (68 to 167) and bFlags takes the last byte before szResultFile at 168,
  // so lengthening the message by one character moves both. The eight-byte slots at 448, 472 and
  // 496 and the area after dwAdapterWord are not listed, and are guarded only through the total
  // size and the fields behind them.
  VESP_EXPECT_LAYOUT(RunParmBlock, 808,
                     {VESP_FIELD(RunParmBlock, dwSize, 0),        VESP_FIELD(RunParmBlock, dwInputLen, 4),
                      VESP_FIELD(RunParmBlock, dwOutputLen, 8),   VESP_FIELD(RunParmBlock, dwInstance, 12),
                      VESP_FIELD(RunParmBlock, pContext, 16),     VESP_FIELD(RunParmBlock, pszCommand, 24),
                      VESP_FIELD(RunParmBlock, pInput, 32),       VESP_FIELD(RunParmBlock, pOutput, 40),
                      VESP_FIELD(RunParmBlock, nRetryCount, 48),  VESP_FIELD(RunParmBlock, nRetryInterval, 52),
                      VESP_FIELD(RunParmBlock, bRollback, 56),    VESP_FIELD(RunParmBlock, bKeepOpen, 60),
                      VESP_FIELD(RunParmBlock, nReturn, 64),      VESP_FIELD(RunParmBlock, szMessage, 68),
                      VESP_FIELD(RunParmBlock, bFlags, 167),      VESP_FIELD(RunParmBlock, szResultFile, 168),
                      VESP_FIELD(RunParmBlock, pMapObject, 432),  VESP_FIELD(RunParmBlock, pNull, 440),
                      VESP_FIELD(RunParmBlock, pData1, 456),      VESP_FIELD(RunParmBlock, pData2, 464),
                      VESP_FIELD(RunParmBlock, lpfnStatus, 480),  VESP_FIELD(RunParmBlock, pStatus, 488),
                      VESP_FIELD(RunParmBlock, pszMapPath, 504),  VESP_FIELD(RunParmBlock, wNumber, 512),
                      VESP_FIELD(RunParmBlock, wAction, 514),     VESP_FIELD(RunParmBlock, wScope, 516),
                      VESP_FIELD(RunParmBlock, dwFetchUnit, 520), VESP_FIELD(RunParmBlock, bBurst, 524),
                      VESP_FIELD(RunParmBlock, bFunction, 528),   VESP_FIELD(RunParmBlock, bRead, 532),
                      VESP_FIELD(RunParmBlock, dwAdapterWord, 536)});
  // The three 16-bit values end at 22 and the record is padded to 24, a multiple of the pointer
  // alignment. THREADPARAM relies on that size, as its cleanup member occupies 336 to 360.
  VESP_EXPECT_LAYOUT(DeferredCleanupList, 24,
                     {VESP_FIELD(DeferredCleanupList, pEntries, 8), VESP_FIELD(DeferredCleanupList, wLevel, 16),
                      VESP_FIELD(DeferredCleanupList, wEntryCount, 18),
                      VESP_FIELD(DeferredCleanupList, wKeptCount, 20)});
  // Only the size is checked, which fixes the stride of an array of these entries but not the
  // order of their fields. The u suffix keeps the comparison with the unsigned sizeof result free
  // of mixed signs.
  EXPECT_EQ(sizeof(EchoEntry), 40u);
}

TEST(RecordLayout, LauncherRunRecords) {
  VESP_EXPECT_LAYOUT(AdapterTraceSetting, 268,
                     {VESP_FIELD(AdapterTraceSetting, bMode, 4), VESP_FIELD(AdapterTraceSetting, bFlag, 5),
                      VESP_FIELD(AdapterTraceSetting, szText, 6)});
  // Both 16-bit counts precede both pointers, so the pointers fall on 8 and 16 without extra
  // padding. After bActive the record is filled up to 32.
  VESP_EXPECT_LAYOUT(JournalRecord, 32,
                     {VESP_FIELD(JournalRecord, wInputs, 4), VESP_FIELD(JournalRecord, wOutputs, 6),
                      VESP_FIELD(JournalRecord, pInputs, 8), VESP_FIELD(JournalRecord, pOutputs, 16),
                      VESP_FIELD(JournalRecord, bActive, 24)});
  VESP_EXPECT_LAYOUT(JournalInput, 24, {VESP_FIELD(JournalInput, dwSize, 8), VESP_FIELD(JournalInput, tModified, 16)});
  VESP_EXPECT_LAYOUT(JournalOutput, 24,
                     {VESP_FIELD(JournalOutput, pszShadow, 8), VESP_FIELD(JournalOutput, wStatus, 16),
                      VESP_FIELD(JournalOutput, wAction, 18)});
  VESP_EXPECT_LAYOUT(THREADIO, 2104,
                     {VESP_FIELD(THREADIO, qwPendingId, 2056), VESP_FIELD(THREADIO, wAdapterType, 2076),
                      VESP_FIELD(THREADIO, pszWildText, 2080), VESP_FIELD(THREADIO, dwWildTextLen, 2088)});
  // Embedded records fix several of these offsets. opts at 256 plus 80 bytes reaches cleanup at
  // 336, cleanup plus 24 reaches trace at 360, and trace plus the 268 bytes of an
  // AdapterTraceSetting ends at 628, which is rounded up to 632 for the pRunList pointer. Growing
  // any of the three moves the fields behind it.
  VESP_EXPECT_LAYOUT(THREADPARAM, 680,
                     {VESP_FIELD(THREADPARAM, journal, 32), VESP_FIELD(THREADPARAM, pIO, 72),
                      VESP_FIELD(THREADPARAM, pFunctionFailure, 88), VESP_FIELD(THREADPARAM, dwWatch, 144),
                      VESP_FIELD(THREADPARAM, qwRunEntry, 176), VESP_FIELD(THREADPARAM, pMapRun, 232),
                      VESP_FIELD(THREADPARAM, opts, 256), VESP_FIELD(THREADPARAM, cleanup, 336),
                      VESP_FIELD(THREADPARAM, trace, 360), VESP_FIELD(THREADPARAM, pRunList, 632)});
  // The four callbacks have equal width, so exchanging two of them would leave the size at 40 and
  // go unnoticed without the offset checks. The caller would then reach the wrong function.
  VESP_EXPECT_LAYOUT(TriggerCallbackTable, 40,
                     {VESP_FIELD(TriggerCallbackTable, lpfnTrigger, 8),
                      VESP_FIELD(TriggerCallbackTable, lpfnThreshold, 16),
                      VESP_FIELD(TriggerCallbackTable, lpfnDetails, 24),
                      VESP_FIELD(TriggerCallbackTable, lpfnMapStatus, 32)});
  VESP_EXPECT_LAYOUT(TriggerComboList, 24,
                     {VESP_FIELD(TriggerComboList, dwCount, 4), VESP_FIELD(TriggerComboList, pCombos, 16)});
  VESP_EXPECT_LAYOUT(TriggerCombo, 56,
                     {VESP_FIELD(TriggerCombo, pszSource, 8), VESP_FIELD(TriggerCombo, pszMatch, 32),
                      VESP_FIELD(TriggerCombo, dwMatchLen, 40), VESP_FIELD(TriggerCombo, wWatch, 44),
                      VESP_FIELD(TriggerCombo, wCard, 46)});
  // A size of 124 is not a multiple of eight, so no member of this record can require eight-byte
  // alignment.
  EXPECT_EQ(sizeof(LauncherStatusRecord), 124u);
}

TEST(RecordLayout, CardRunStateAndFailureRecord) {
  VESP_EXPECT_LAYOUT(CardRunState, 160,
                     {VESP_FIELD(CardRunState, lpfnDelete, 16), VESP_FIELD(CardRunState, pszText, 40),
                      VESP_FIELD(CardRunState, bInput, 72), VESP_FIELD(CardRunState, pAdapterData1, 88),
                      VESP_FIELD(CardRunState, wScope, 104), VESP_FIELD(CardRunState, wAction, 136),
                      VESP_FIELD(CardRunState, wJournalSlot, 138), VESP_FIELD(CardRunState, nWorkAreaSize, 144)});
  // The name begins at 18, directly after the 16-bit wStored, and leaves 34 bytes up to the end at
  // 52.
  VESP_EXPECT_LAYOUT(FunctionFailureRecord, 52,
                     {VESP_FIELD(FunctionFailureRecord, dwInstance, 4),
                      VESP_FIELD(FunctionFailureRecord, dwOperation, 8),
                      VESP_FIELD(FunctionFailureRecord, dwResult, 12),
                      VESP_FIELD(FunctionFailureRecord, wStored, 16), VESP_FIELD(FunctionFailureRecord, szName, 18)});
}

TEST(RecordLayout, WatchRecords) {
  VESP_EXPECT_LAYOUT(TIME_TRIGGER, 36, {VESP_FIELD(TIME_TRIGGER, wIntervalCount, 16)});
  // The input and output card records are not interchangeable. From szName onward the input
  // offsets are four bytes higher (24 against 20, 2074 against 2070, 2354 against 2350), and the
  // total differs by the same four, so reading one through the other's type shifts these fields.
  VESP_EXPECT_LAYOUT(MAPINPUTCARDS, 2620,
                     {VESP_FIELD(MAPINPUTCARDS, bTrigger, 8), VESP_FIELD(MAPINPUTCARDS, szName, 24),
                      VESP_FIELD(MAPINPUTCARDS, szBackup, 2074), VESP_FIELD(MAPINPUTCARDS, wOptionByte, 2354)});
  VESP_EXPECT_LAYOUT(MAPOUTPUTCARDS, 2616,
                     {VESP_FIELD(MAPOUTPUTCARDS, szName, 20), VESP_FIELD(MAPOUTPUTCARDS, szBackup, 2070),
                      VESP_FIELD(MAPOUTPUTCARDS, wOptionByte, 2350)});
  // The chain is tight here: timeTrigger at 360 plus the 36 bytes of a TIME_TRIGGER gives 396 for
  // exeOpts, and 1224 more bytes end at 1620, just before dwPendingLow at 1624.
  VESP_EXPECT_LAYOUT(EVENT_TRIGGER, 1632,
                     {VESP_FIELD(EVENT_TRIGGER, wInputs, 52), VESP_FIELD(EVENT_TRIGGER, szMapPath, 64),
                      VESP_FIELD(EVENT_TRIGGER, szComponent, 326), VESP_FIELD(EVENT_TRIGGER, timeTrigger, 360),
                      VESP_FIELD(EVENT_TRIGGER, exeOpts, 396), VESP_FIELD(EVENT_TRIGGER, dwPendingLow, 1624)});
  VESP_EXPECT_LAYOUT(SYSTEM_EVENTS, 320, {VESP_FIELD(SYSTEM_EVENTS, dwCount, 8)});
  // szSystemFile spans 264 bytes (1528 to 1792), and trace then runs for 268 bytes to 2060,
  // leaving twelve bytes before the end of the record.
  VESP_EXPECT_LAYOUT(TIMETORUN, 2072,
                     {VESP_FIELD(TIMETORUN, exeOpts, 88), VESP_FIELD(TIMETORUN, szSystemFile, 1528),
                      VESP_FIELD(TIMETORUN, trace, 1792)});
}

// A warning code is first turned into an index, and the index then selects a bit. The low 16 bits
// of the mask mark fatal warnings and the bits from 16 upward mark ignored ones, so one index
// gives two bits 16 places apart.
TEST(WarningMaskLayout, BitsSelectTheWarningInOrder) {
  // Bit 1 makes warning 18 fatal, bit 16 makes warning 14 ignored.
  EXPECT_EQ(WarningNumber(18), 1);
  // Index 1 gives 1 shifted left by 1, which is 2.
  EXPECT_EQ(WarningFatalBit(1), 2u);
  EXPECT_EQ(WarningNumber(14), 0);
  EXPECT_EQ(WarningIgnoredBit(0), 65536u);
  // Index 7 lands on bit 16 + 7 = 23, and 2 to the power 23 is 8388608.
  EXPECT_EQ(WarningIgnoredBit(7), 8388608u);
  // A code without a mask bit yields -1. Callers have to test for that before asking for a bit,
  // since -1 is not a valid bit index.
  EXPECT_EQ(WarningNumber(30), -1);
}

}  // namespace
