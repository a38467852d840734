// Recovery of an LPC17xx module through its ROM boot loader: the whole flash
// is erased, the firmware blocks are programmed through the serial ISP client,
// each chunk compared with what was sent on the chip (read back where the chip
// will not compare) and the chip is restarted into the new image. What the user sees
// (messages, a progress bar per block, the cause of a failure) goes to the
// display; the protocol trace goes to the log.
#ifndef CORVALITH_UPDATER_RECOVERLPC_H
#define CORVALITH_UPDATER_RECOVERLPC_H

#include <string>

#include "updater/BirdFile.h"
#include "updater/UpdaterDisplayInterface.h"

// Erases the LPC on port, programs the firmware blocks of file (already
// decoded for the chip) through the ROM, has the chip compare every copied
// chunk (or reads the blocks back when it will not) and restarts the chip.
// The chip must have been synchronised on the port before. True when the
// image was written and compared or read back unchanged, or written on a
// chip that refuses both (code read protection). False after the first
// failing step, which leaves the flash erased or partly written and the chip
// in its boot loader; the display then shows "Recovery failed: ..." (or the
// echo error) with its cause on the next line.
[[nodiscard]] bool RecoverLpcFirmware(UpdaterDisplayInterface& display, const BirdFile& file,
                                      const std::string& port, unsigned baudRate);

#endif
