#pragma once

// What the run state needs of an upload: a way to stop it when the run settles.

namespace tessary {

class CancellableUpload {
 public:
  virtual ~CancellableUpload() = default;
  // Cancels the running transfer and invalidates the upload's own session. Safe to call from any
  // thread, at any time, more than once; an upload not yet started has nothing to cancel.
  virtual void cancelUpload() = 0;
};

}  // namespace tessary
