// Settings sections of the map audit document: MapSettings (the map's own
// execution options) and DataSettings (one block per card).
#include "audit_sections.h"

#include <cstring>

#include "platform/adpt.h"
#include "cardrunstate.h"
#include "maprun.h"

namespace {

// A display text counts when it is there and not empty.
const char* displayOr(const char* display, const char* fallback) {
  // The fallback comes back unchecked, so a caller that passes null must be ready to get null.
  return display != nullptr && display[0] != '\0' ? display : fallback;
}

const char* onOff(bool on, const char* yes, const char* no) { return on ? yes : no; }

// Action word of one warning: its fail bit, then its ignore bit.
const char* warningAction(uint32_t mask, unsigned bit) {
  // The fail bit is tested first and wins when both are set. For bit 2, a mask of 0x4 gives
  // "Fail", 0x40000 gives "Ignore", and neither bit gives "Warn".
  if (mask & (1u << bit)) return "Fail";
  if (mask & (1u << (bit + 16))) return "Ignore";
  return "Warn";
}

// Both branches end with the closing MapAudit tag, for the element that AuditWriteMapSettings
// opens before the call. Moving the call would leave the document unbalanced.
void writeAuditLocation(AuditSink* sink, const MAPSTORUN* run) {
  if (run->bAuditInMemory) {
    AuditPutf(sink, "   <Location type=\"Memory\" action=\"%s\">\n   </Location>\n</MapAudit>\n",
              onOff(run->bSizedMemAudit, "Sized", "!Sized"));
    return;
  }
  // The sizes match the limits built into SplitDirectoryAndFile, which is not told them: up to 303
  // characters of directory and 111 of file name, each with a terminator. Smaller arrays would be
  // overrun.
  char dir[304];
  char file[112];
  SplitDirectoryAndFile(displayOr(run->pszAuditPathText, run->szAuditFile), dir, file);
  AuditPutf(sink,
            "   <Location type=\"File\" action=\"%s\">\n"
            "      <Directory type=\"%s\">%s</Directory>\n"
            "      <FileName type=\"%s\" prefix=\"%s\">%s</FileName>\n"
            "   </Location>\n</MapAudit>\n\n",
            onOff(run->bAppendAudit, "Append", "Create"), onOff(run->exeOpts.bAuditInMapDir, "Map", "Custom"),
            dir, onOff(run->exeOpts.bDefaultAuditName, "Default", "Custom"),
            onOff(run->exeOpts.bUniqueAudit, "Unique", "MapName"), file);
}

void writeCardDetail(AuditSink* sink, uint16_t card) {
  AuditPutf(sink, "      <Detail type=\"Card\">\n         <CardNumber>%d</CardNumber>\n      </Detail>\n", card);
}

void writeAllDetail(AuditSink* sink) { AuditPut(sink, "      <Detail type=\"All\">\n      </Detail>\n"); }

void writeMapTrace(AuditSink* sink, const MAPSTORUN* run) {
  const MapOptionBlock& o = run->opts;
  // Tracing counts as on if either the option bits or the execution option say so. With bTraceOn
  // set and no bits, the section reads "ON" while its input, output and summary parts all read
  // "OFF".
  if (o.bTraceBits == 0 && run->exeOpts.bTraceOn == 0) {
    AuditPut(sink, "<MapTrace switch=\"OFF\"></MapTrace>\n\n");
    return;
  }
  AuditPut(sink, "<MapTrace switch=\"ON\">\n");
  char dir[304];
  char file[112];
  SplitDirectoryAndFile(displayOr(run->pszTracePathText, run->szTraceFile), dir, file);
  AuditPutf(sink,
            "   <Location type=\"File\">\n"
            "      <Directory type=\"%s\">%s</Directory>\n"
            "      <FileName type=\"%s\">%s</FileName>\n"
            "   </Location>\n",
            onOff(run->exeOpts.bTraceInMapDir, "Map", "Custom"), dir,
            onOff(run->exeOpts.bDefaultTraceName, "Default", "Custom"), file);

  // Bit 1 is the input trace, bit 2 the output trace and bit 4 the summary. A value of 5 gives
  // input and summary on and output off.
  if (o.bTraceBits & 1) {
    AuditPut(sink, "   <InputTrace switch=\"ON\">\n");
    // A single card wins over a range, and a range needs only one bound that is not zero: first 0
    // and last 10 prints a range from 0 to 10. With all three zero the detail is "All".
    if (o.wTraceInput != 0) {
      writeCardDetail(sink, o.wTraceInput);
    } else if (o.dwTraceFirst != 0 || o.dwTraceLast != 0) {
      AuditPutf(sink, "      <Detail type=\"Range\">\n         <Start>%d</Start>\n         <End>%d</End>\n      </Detail>\n",
                static_cast<int>(o.dwTraceFirst), static_cast<int>(o.dwTraceLast));
    } else {
      writeAllDetail(sink);
    }
    AuditPut(sink, "   </InputTrace>\n");
  } else {
    AuditPut(sink, "   <InputTrace switch=\"OFF\"></InputTrace>\n");
  }

  // The output trace knows only one card or all of them; the first and last bounds apply to input
  // alone.
  if (o.bTraceBits & 2) {
    AuditPut(sink, "   <OutputTrace switch=\"ON\">\n");
    if (o.wTraceOutput != 0) writeCardDetail(sink, o.wTraceOutput);
    else writeAllDetail(sink);
    AuditPut(sink, "   </OutputTrace>\n");
  } else {
    AuditPut(sink, "   <OutputTrace switch=\"OFF\"></OutputTrace>\n");
  }

  AuditPut(sink, (o.bTraceBits & 4) ? "   <SummaryTrace switch=\"ON\"></SummaryTrace>\n"
                                    : "   <SummaryTrace switch=\"OFF\"></SummaryTrace>\n");
  AuditPut(sink, "</MapTrace>\n\n");
}

void writeWorkSpace(AuditSink* sink, const MAPSTORUN* run) {
  if (run->bWorkInMemory) {
    AuditPut(sink, "<WorkSpace>\n   <Location type=\"Memory\">\n   </Location>\n");
  } else {
    // These arrays stay in scope until the formatting below, because directory may point into dir.
    char dir[304];
    char file[112];
    const char* directory = run->pszWorkDirText;
    // Without a display directory, the directory part of the work file prefix is shown. The file
    // part split off here is not used, since the document gives only the kind of prefix.
    if (directory == nullptr || directory[0] == '\0') {
      SplitDirectoryAndFile(run->szWorkPrefix, dir, file);
      directory = dir;
    }
    // Either flag makes the action "Delete", but only bUniqueWork decides the prefix word, so
    // bDeleteWork alone gives "Delete" with "MapName".
    AuditPutf(sink,
              "<WorkSpace>\n   <Location type=\"File\" action=\"%s\">\n"
              "      <Directory type=\"%s\">%s</Directory>\n"
              "      <FileName type=\"Default\" prefix=\"%s\"></FileName>\n"
              "   </Location>\n",
              onOff(run->bUniqueWork || run->bDeleteWork, "Delete", "Create"),
              onOff(run->exeOpts.bWorkInMapDir, "Map", "Custom"), directory,
              onOff(run->bUniqueWork, "Unique", "MapName"));
  }
  // Paging is written for both kinds of work space and closes the WorkSpace element opened in
  // either branch. The page size is shown in units of 1024 bytes, so 65536 prints as 64.
  AuditPutf(sink,
            "   <Paging>\n      <PageSize>%d</PageSize>\n      <PageCount>%d</PageCount>\n   </Paging>\n"
            "</WorkSpace>\n\n",
            static_cast<int>(run->opts.dwPageSize >> 10), run->opts.wPageCount);
}

void writeWarnings(AuditSink* sink, const MAPSTORUN* run) {
  uint32_t mask = run->dwWarningMask;
  if (run->exeOpts.dwWarnings) {
    // One action stands for all warnings only when the mask is exactly the eight fail bits or
    // exactly the eight ignore bits. Any other mask, a mixture included, reads "Warn".
    const char* action = mask == 0xffu ? "Fail" : mask == 0xff0000u ? "Ignore" : "Warn";
    AuditPutf(sink, "<Warnings type=\"Every\" action=\"%s\"></Warnings>\n\n", action);
    return;
  }
  // The custom list does not follow bit order: it runs 0, 1, 2, 6, 3, 5, 4, 7. Each text must stay
  // paired with its own bit when lines are moved or added.
  AuditPutf(sink,
            "<Warnings type=\"Custom\">\n"
            "   <warning>%s</warning>   <action>%s</action>\n"
            "   <warning>%s</warning>      <action>%s</action>\n",
            "One or more outputs was invalid", warningAction(mask, 0), "Page usage count error",
            warningAction(mask, 1));
  AuditPutf(sink,
            "   <warning>%s</warning>   <action>%s</action>\n"
            "   <warning>%s</warning>   <action>%s</action>\n",
            "Input valid but unknown data found", warningAction(mask, 2), "Output valid but unknown data found",
            warningAction(mask, 6));
  AuditPutf(sink,
            "   <warning>%s</warning>      <action>%s</action>\n"
            "   <warning>%s</warning>      <action>%s</action>\n",
            "Output type in error", warningAction(mask, 3), "Input type contains errors", warningAction(mask, 5));
  AuditPutf(sink,
            "   <warning>%s</warning>      <action>%s</action>\n"
            "   <warning>%s</warning>      <action>%s</action>\n</Warnings>\n\n",
            "Output type contains errors", warningAction(mask, 4), "Too few pages requested, more allocated",
            warningAction(mask, 7));
}

// The same action code reads differently by side: a delete action removes a source but means that
// a target is not created. For an input, append has no meaning of its own and reads "Keep", like
// the default.
const char* onSuccessWord(uint16_t action, bool input) {
  switch (action) {
  case ACTION_DELETE: return input ? "Delete" : "!Create";
  case ACTION_DELETE_EMPTY: return input ? "KeepOnContent" : "CreateOnContent";
  case ACTION_APPEND: return input ? "Keep" : "Append";
  default: return input ? "Keep" : "Create";
  }
}

// A scope that is none of the three named values falls back to "Rule".
const char* scopeWord(uint16_t scope) {
  switch (scope) {
  case SCOPE_MAP: return "Map";
  case SCOPE_BURST: return "Burst";
  case SCOPE_CARD: return "Card";
  default: return "Rule";
  }
}

// Writes one complete InputData or OutputData element. The state is taken by reference and may be
// changed, so writing this section also affects the run.
void writeCardBlock(AuditSink* sink, const MAPSTORUN* run, const CARDINFO& card, CardRunState& state,
                    uint32_t index) {
  bool input = (card.bFlags & CARD_FLAG_INPUT) != 0;
  if (input) {
    AuditPutf(sink, "\n<InputData card=\"%d\"   CardMode=\"%s\"   WorkArea=\"%s\">\n", static_cast<int>(index + 1),
              onOff(state.bBurst, "Burst", "Integral"), onOff(card.bFlags & CARD_FLAG_REUSE_WORK, "Reuse", "!Reuse"));
  } else {
    // Output cards are numbered from 1 again, which relies on the input cards standing first in
    // the table. With 2 input cards, index 2 becomes output card 1.
    AuditPutf(sink, "\n<OutputData card=\"%d\">\n", static_cast<int>(index - run->nInputCards + 1));
  }

  // This must come before the test below, so that restored flags decide whether the backup shows
  // as on. A saved value of 0 leaves the current flags alone.
  if (state.wSavedBackup != 0) state.wBackup = state.wSavedBackup;
  // Flags alone are not enough: an empty szBackupPath turns the backup off in the document, even
  // where a display path exists.
  if (state.wBackup == 0 || card.szBackupPath[0] == '\0') {
    AuditPut(sink, "   <Backup switch=\"OFF\"></Backup>\n");
  } else {
    const char* path = card.pDisplay != nullptr ? displayOr(card.pDisplay->pszBackupPath, card.szBackupPath)
                                                : card.szBackupPath;
    // The path is cut at 2050 bytes so that the closing tags still fit in the run's 2500-byte
    // scratch text; AuditPutf cuts at the end, which would lose the tags first.
    AuditPutf(sink, "   <Backup switch=\"ON\"   when=\"%s\"   action=\"%s\">\n      <Path>%.*s</Path>\n   </Backup>\n",
              onOff(state.wBackup & BACKUP_ALWAYS, "Always", "OnError"),
              onOff(state.wBackup & BACKUP_APPEND, "Append", "Create"), 2050, path);
  }

  char adapter[50] = "";
  int status = 0;
  GetAdptString(adapter, card.wAdapterType, 0, sizeof adapter, &status);
  // The name is terminated here whatever the look-up left in the buffer, because it is printed as
  // a plain string below.
  adapter[sizeof adapter - 1] = '\0';
  // A null fallback makes a missing and an empty display command look the same, and both then give
  // way to the card's own command.
  const char* resource = card.pDisplay != nullptr ? displayOr(card.pDisplay->pszCommand, nullptr) : nullptr;
  if (resource == nullptr) resource = card.szCommand;
  // The element name depends on the side, and the closing tag at the end of this function must
  // make the same choice.
  AuditPutf(sink,
            "   <%s adapter=\"%s\" OnSuccess=\"%s\" OnFailure=\"%s\" Scope=\"%s\" Warnings=\"%s\">\n"
            "      <Resource>%.*s</Resource>\n",
            input ? "Source" : "Target", adapter, onSuccessWord(state.wAction, input),
            onOff(state.bRollback, "Rollback", "Commit"), scopeWord(state.wScope),
            onOff(state.bWarningFails, "Fail", "Ignore"), 2050, resource);

  // Both values must be non-zero: 5 attempts with an interval of 0 are shown as "OFF".
  if (state.nRetryCount != 0 && state.nRetryInterval != 0) {
    AuditPutf(sink,
              "      <Retry switch=\"ON\">\n         <MaxAttempts>%d</MaxAttempts>\n"
              "         <Interval>%d</Interval>\n      </Retry>\n",
              static_cast<int>(state.nRetryCount), static_cast<int>(state.nRetryInterval));
  } else {
    AuditPut(sink, "      <Retry switch=\"OFF\"></Retry>\n");
  }

  AuditPut(sink, input ? "   </Source>\n</InputData>\n" : "   </Target>\n</OutputData>\n");
}

} // namespace

void AuditWriteMapSettings(AuditSink* sink, const MAPSTORUN* run) {
  const EXEOPTS& x = run->exeOpts;
  const MapOptionBlock& o = run->opts;

  AuditPut(sink, "\n<MapSettings>\n\n");
  // The low 16 bits of dwDataAuditLevel hold the mode and are masked out for the mode word, so
  // 0x10001 still reads "Always". The size validation flag is tested on the full value.
  AuditPutf(sink,
            "<MapAudit switch=\"ON\">\n   <Log executionsummary=\"%s\" databurst=\"%s\" "
            "databurst_sizevalidation=\"%s\" executionburst=\"%s\" mapsettings=\"%s\" datasettings=\"%s\"/>\n",
            AuditModeWord(run->nExecSummaryLevel), AuditBurstModeWord(run->dwDataAuditLevel & 0xFFFFu),
            onOff(run->dwDataAuditLevel & AUDIT_SIZE_VALIDATION, "TooLongTooShort", "WrongSize"),
            AuditBurstModeWord(run->nBurstLogLevel), AuditModeWord(run->nMapSettingsLevel),
            AuditModeWord(run->nDataSettingsLevel));
  // These three calls share the sink with the lines around them, and their order is the order of
  // the elements in the document.
  writeAuditLocation(sink, run);
  writeMapTrace(sink, run);
  writeWorkSpace(sink, run);

  if (o.wCentury != 0) AuditPutf(sink, "<SlidingCentury switch=\"ON\">%d</SlidingCentury>\n\n", o.wCentury);
  else AuditPut(sink, "<SlidingCentury switch=\"OFF\"></SlidingCentury>\n\n");

  if (x.bValidationApplies) {
    // Each ignore bit switches off one check: 1 restriction, 2 size, 4 presentation. A value of 5
    // prints "Ignore", "Validate", "Ignore".
    AuditPutf(sink,
              "<CustomValidation switch=\"ON\">\n   <OnValidationError>%s</OnValidationError>\n"
              "   <RestrictionError>%s</RestrictionError>\n   <SizeError>%s</SizeError>\n"
              "   <PresentationError>%s</PresentationError>\n</CustomValidation>\n\n",
              onOff(o.wValidateFirstError != 0, "Stop", "Continue"), onOff(o.bValidationIgnore & 1, "Ignore", "Validate"),
              onOff(o.bValidationIgnore & 2, "Ignore", "Validate"), onOff(o.bValidationIgnore & 4, "Ignore", "Validate"));
  } else {
    AuditPut(sink, "<CustomValidation switch=\"OFF\"></CustomValidation>\n\n");
  }

  // Unlike the retry of a card, this one depends on its switch alone, so the counts are printed
  // even when they are zero.
  if (x.bRetryOn) {
    AuditPutf(sink, "<Retry switch=\"ON\">\n   <MaxAttempts>%d</MaxAttempts>\n   <Interval>%d</Interval>\n</Retry>\n\n",
              static_cast<int>(run->nRetryCount), static_cast<int>(run->nRetryInterval));
  } else {
    AuditPut(sink, "<Retry switch=\"OFF\"></Retry>\n\n");
  }

  if (x.bBurstRestart) {
    char setting[8] = "S";
    // The stored value is one above the number shown, which keeps 0 free to mean "S": 1 prints 0
    // and 3 prints 2.
    if (x.wBurstRestart != 0) AuditFormat(setting, sizeof setting, "%d", x.wBurstRestart - 1);
    AuditPutf(sink, "<BurstRestart switch=\"ON\">%s</BurstRestart>\n\n", setting);
  } else {
    AuditPut(sink, "<BurstRestart switch=\"OFF\"></BurstRestart>\n\n");
  }

  writeWarnings(sink, run);
  AuditPut(sink, "</MapSettings>\n");
}

void AuditWriteDataSettings(AuditSink* sink, MAPSTORUN* run) {
  AuditPut(sink, "\n<DataSettings>\n");
  const CARDINFO* cards = run->opts.pCardInfo;
  // A null card table gives an empty DataSettings element, whatever the card count says.
  for (uint32_t i = 0; cards != nullptr && i < run->opts.dwCardCount; ++i) {
    CardRunState none;
    memset(&none, 0, sizeof none);
    // This has to be a reference: the backup flags restored in writeCardBlock must land in the
    // run's own array.
    CardRunState& state = run->pCardState != nullptr ? run->pCardState[i] : none;
    writeCardBlock(sink, run, cards[i], state, i);
  }
  AuditPut(sink, "\n</DataSettings>\n");
}
