// The desktop window's close, answered through the same guard that the rail's buttons
// go through: the window stays open while the guard asks about unsaved edits.

/** A step away from the screen, run at once or once the user agrees to drop unsaved work. */
export type LeaveGuard = (go: () => void) => void;

/**
 * Answers one close request: false when nothing is unsaved (the host closes the window
 * itself), true when the guard is asking the user; `exit` then closes the window, once
 * the user agrees. Asked again while the question is shown, the guard keeps asking, so a
 * second close never drops the edit either.
 */
export function answerCloseRequest(guard: LeaveGuard | null, exit: () => void): boolean {
  if (!guard) return false;
  let answered = false;
  let closesNow = false;
  guard(() => {
    if (!answered) closesNow = true;
    else exit();
  });
  answered = true;
  return !closesNow;
}
