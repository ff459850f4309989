// The tokenizer of the adapter command line.
#pragma once

#include "k4aq.h"

// Splits one command line into tokens. A token ends at a white character
// outside quotes; a ' or " starts a quoted stretch in which white characters
// belong to the token, and the same quote ends the token and stays in it.
// The text must outlive the tokenizer.
class CKaqCommandLine {
public:
  explicit CKaqCommandLine(const char* text, CEzrTrace* trace = &gDebugTrace);

  static int _IsWhite(char c);
  void _SkipWhiteSpace();
  size_t _GetTokenSize();
  // Skips white characters; 0 at the end, else the token in out and 1. With
  // peek 1 the position stays.
  int _GetToken(CEzrString<char>& out, int peek);
  static int _IsCommand(const char* token);
  // The next token, which must be an option: 0 at the end, 1, or
  // CEzrException(-1003) with the token left in out.
  int GetCommand(CEzrString<char>& out);
  // The next token when it is not an option: 1, else 0 and nothing taken.
  int GetArgument(CEzrString<char>& out);

private:
  const char* m_pStart;
  const char* m_pCur;
  const char* m_pEnd;
  CEzrTrace* m_pTrace;
};
