// Inside the Oracle adapter support library.
#pragma once

class CEzrTrace;

struct VESPADP {
  CEzrTrace* trace = nullptr;
  // Large-object attributes of the object last built by AdpProcessStream
  // that AdpWriteLobs has not completed yet.
  int pendingLobs = 0;
};
