// USB enumeration over the cvusb backend, sharing the USB driver's context
// and matching rule.
#include <cstring>

#include "unix/aDiscoveryOS.h"

#include "common/Log.h"
#include "unix/cvusb.h"

namespace {

// Module serial numbers are exactly eight hexadecimal digits.
constexpr int kSerialDigits = 8;

}  // namespace

// Reads the digits most significant first, shifting the value left four bits for each one and
// taking either case of A to F, so "0000001a" gives 26. Eight digits fill exactly 32 bits, so the
// value cannot overflow.
bool aDiscovery_ParseUSBSerial(const unsigned char* text, int length, uint32_t* serial) {
  if (text == nullptr || serial == nullptr || length != kSerialDigits) return false;
  uint32_t value = 0;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10u;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10u;
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  *serial = value;
  return true;
}

namespace {

// libusb's results by name and in words, for the problems report.
struct ErrorText {
  int code;
  const char* name;
  const char* words;
};
// Looked up linearly by sErrorText. A code not listed here, including any positive one, is
// reported as kOtherError.
constexpr ErrorText kErrorTexts[] = {
    {cvusbSuccess, "LIBUSB_SUCCESS", "success"},
    {cvusbErrorIO, "LIBUSB_ERROR_IO", "input/output error"},
    {cvusbErrorInvalidParam, "LIBUSB_ERROR_INVALID_PARAM", "invalid parameter"},
    {cvusbErrorAccess, "LIBUSB_ERROR_ACCESS", "permission denied"},
    {cvusbErrorNoDevice, "LIBUSB_ERROR_NO_DEVICE", "no such device"},
    {cvusbErrorNotFound, "LIBUSB_ERROR_NOT_FOUND", "not found"},
    {cvusbErrorBusy, "LIBUSB_ERROR_BUSY", "resource busy"},
    {cvusbErrorTimeout, "LIBUSB_ERROR_TIMEOUT", "timed out"},
    {cvusbErrorOverflow, "LIBUSB_ERROR_OVERFLOW", "overflow"},
    {cvusbErrorPipe, "LIBUSB_ERROR_PIPE", "pipe error"},
    {cvusbErrorInterrupted, "LIBUSB_ERROR_INTERRUPTED", "interrupted"},
    {cvusbErrorNoMem, "LIBUSB_ERROR_NO_MEM", "out of memory"},
    {cvusbErrorNotSupported, "LIBUSB_ERROR_NOT_SUPPORTED", "not supported"},
};
constexpr ErrorText kOtherError = {cvusbErrorOther, "LIBUSB_ERROR_OTHER", "other error"};

// Returns a reference to a static-duration entry, so the name and words pointers that tProblems
// keeps stay valid after the search returns.
const ErrorText& sErrorText(int code) {
  for (const ErrorText& e : kErrorTexts) {
    if (e.code == code) return e;
  }
  return kOtherError;
}

// Per thread: a search runs to completion in its caller's thread, which asks
// right after it.
thread_local aDiscoveryUSBProblems tProblems{};

// Counts every device that failed to open but records the details of the first one only: the
// post-increment sees 0 only on the first call.
void sNoteUnopened(const cvusbDeviceInfo& info, int rc) {
  if (tProblems.unopened++ > 0) return;
  const ErrorText& e = sErrorText(rc);
  tProblems.vendorId = info.vendorId;
  tProblems.productId = info.productId;
  tProblems.busNumber = info.busNumber;
  tProblems.deviceAddress = info.deviceAddress;
  tProblems.permissionDenied = rc == cvusbErrorAccess;
  tProblems.openError = e.name;
  tProblems.openReason = e.words;
}

}  // namespace

// Reports this thread's last enumeration. A thread that never enumerated gets the all-zero record.
void aDiscovery_GetUSBProblems(aDiscoveryUSBProblems* problems) {
  if (problems) *problems = tProblems;
}

void aDiscovery_RenewUSB() {
  Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
  Corvalith_libusb_exit();
}

uint32_t aDiscovery_EnumerateUSB(linkType type, aDiscoveryCallback callback, void* ref) {
  if (!callback) return 0;
  // Cleared first so that the report describes only this call.
  tProblems = aDiscoveryUSBProblems{};
  const cvusbBackend* usb = cvusb_backend();
  cvusbDevice* list = nullptr;
  cvusbContextUse use = nullptr;
  int rc = cvusbSuccess;
  const long count = cvusb_get_device_list(&list, &use, &rc);
  // A failing rc means the context could not be had, which is reported as initFailed. A negative
  // count with rc at success is the list call's own error code.
  if (rc != cvusbSuccess) {
    tProblems.initFailed = true;
    tProblems.usbError = sErrorText(rc).name;
    return 0;
  }
  if (count < 0) {
    tProblems.listFailed = true;
    tProblems.usbError = sErrorText(static_cast<int>(count)).name;
    return 0;
  }

  uint32_t counted = 0;
  bool more = true;
  for (long i = 0; more && i < count; ++i) {
    cvusbDevice device = list[i];
    cvusbDeviceInfo info{};
    if (usb->getDeviceDescriptor(device, &info) != cvusbSuccess) continue;
    if (!cvusb_is_module_id(info.vendorId, info.productId)) continue;
    cvusbHandle handle = nullptr;
    rc = usb->open(device, &handle);
    // A success that returns a null handle is still recorded, as other error.
    if (rc != cvusbSuccess || !handle) {
      // One that left the bus since the list was taken is simply not there.
      if (rc != cvusbErrorNoDevice) sNoteUnopened(info, rc == cvusbSuccess ? cvusbErrorOther : rc);
      continue;
    }
    // One byte larger than the read limit and zero-filled, so the text stays terminated even at
    // full length. A negative length from a failed read never equals eight, so the parse rejects
    // it.
    unsigned char text[aDISCOVERY_USB_SERIAL_MAX + 1] = {};
    uint32_t serial = 0;
    const int length =
        usb->getStringDescriptorAscii(handle, info.serialNumberIndex, text, aDISCOVERY_USB_SERIAL_MAX);
    if (aDiscovery_ParseUSBSerial(text, length, &serial)) {
      linkSpec spec{};
      spec.type = type;
      spec.serialNumber = serial;
      // The low byte of the product id, so 0x1234 gives model 0x34.
      spec.model = info.productId & 0xFFu;
      spec.t.usb.serialNumber = serial;
      uint8_t take = 0;
      // Only specs the callback marks as taken are counted. A false return ends the loop, but the
      // handle is still closed first.
      more = callback(&spec, &take, ref);
      if (take) ++counted;
    }
    usb->close(handle);
  }
  // Reached after a full pass or an early stop, and freed with the same use token that the list
  // call filled in.
  cvusb_free_device_list(list, &use);
  return counted;
}
