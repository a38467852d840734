// The real cvusbBackend: each entry is one libusb call. The opaque handles of
// cvusb.h are libusb's own pointers, cast at this boundary only.
#include <libusb.h>

#include <cstdlib>

#include "unix/cvusb.h"

// The build fails if any listed cvusb error code differs from libusb's, so every libusb return
// value below can be passed to callers unchanged.
static_assert(cvusbErrorIO == LIBUSB_ERROR_IO && cvusbErrorAccess == LIBUSB_ERROR_ACCESS &&
                  cvusbErrorNoDevice == LIBUSB_ERROR_NO_DEVICE && cvusbErrorBusy == LIBUSB_ERROR_BUSY &&
                  cvusbErrorTimeout == LIBUSB_ERROR_TIMEOUT && cvusbErrorPipe == LIBUSB_ERROR_PIPE &&
                  cvusbErrorNoMem == LIBUSB_ERROR_NO_MEM && cvusbErrorOther == LIBUSB_ERROR_OTHER,
              "cvusb error numbers must equal libusb's");

namespace {

// These three casts are the only way a cvusb handle becomes a libusb pointer again. Each one
// reinterprets the pointer, with no lookup and no change of ownership.
libusb_context* sContext(cvusbContext c) {
  return reinterpret_cast<libusb_context*>(c);
}
libusb_device* sDevice(cvusbDevice d) {
  return reinterpret_cast<libusb_device*>(d);
}
libusb_device_handle* sHandle(cvusbHandle h) {
  return reinterpret_cast<libusb_device_handle*>(h);
}

// On failure the out-parameter is set to null, so a caller never holds a half-made context. The
// libusb code is returned in both cases.
int sInit(cvusbContext* context) {
  libusb_context* c = nullptr;
  int rc = libusb_init(&c);
  *context = rc == LIBUSB_SUCCESS ? reinterpret_cast<cvusbContext>(c) : nullptr;
  return rc;
}

void sExit(cvusbContext context) {
  libusb_exit(sContext(context));
}

// The list handed out is our own array, one slot longer: slot -1 keeps
// libusb's list so it can be freed with its devices.
long sGetDeviceList(cvusbContext context, cvusbDevice** list) {
  libusb_device** devices = nullptr;
  // n is either the device count or a negative libusb error, and an error is returned as it is.
  ssize_t n = libusb_get_device_list(sContext(context), &devices);
  if (n < 0) return static_cast<long>(n);
  // For example, three devices give four slots. Slot 0 holds libusb's own array, and the caller
  // sees slots 1 to 3 through *list.
  auto* slots = static_cast<cvusbDevice*>(std::malloc((static_cast<size_t>(n) + 1) * sizeof(cvusbDevice)));
  if (!slots) {
    // The unref flag of 1 releases the array and the list's reference on each device, so a failed
    // allocation leaks nothing.
    libusb_free_device_list(devices, 1);
    return LIBUSB_ERROR_NO_MEM;
  }
  slots[0] = reinterpret_cast<cvusbDevice>(devices);
  for (ssize_t i = 0; i < n; ++i) slots[i + 1] = reinterpret_cast<cvusbDevice>(devices[i]);
  *list = slots + 1;
  return static_cast<long>(n);
}

// Accepts only a pointer that sGetDeviceList handed out, because it steps back one slot to reach
// libusb's array. Null is ignored.
void sFreeDeviceList(cvusbDevice* list) {
  if (!list) return;
  cvusbDevice* slots = list - 1;
  libusb_free_device_list(reinterpret_cast<libusb_device**>(slots[0]), 1);
  std::free(slots);
}

// On a descriptor error, info is returned untouched. Bus number and address come from the device
// itself, not from the descriptor.
int sGetDeviceDescriptor(cvusbDevice device, cvusbDeviceInfo* info) {
  libusb_device_descriptor descriptor{};
  int rc = libusb_get_device_descriptor(sDevice(device), &descriptor);
  if (rc != LIBUSB_SUCCESS) return rc;
  info->vendorId = descriptor.idVendor;
  info->productId = descriptor.idProduct;
  info->serialNumberIndex = descriptor.iSerialNumber;
  info->busNumber = libusb_get_bus_number(sDevice(device));
  info->deviceAddress = libusb_get_device_address(sDevice(device));
  return LIBUSB_SUCCESS;
}

// Same pattern as sInit: the handle is null unless libusb_open succeeded.
int sOpen(cvusbDevice device, cvusbHandle* handle) {
  libusb_device_handle* h = nullptr;
  int rc = libusb_open(sDevice(device), &h);
  *handle = rc == LIBUSB_SUCCESS ? reinterpret_cast<cvusbHandle>(h) : nullptr;
  return rc;
}

void sClose(cvusbHandle handle) {
  libusb_close(sHandle(handle));
}

// Returns the string's length or a negative libusb code.
int sGetStringDescriptorAscii(cvusbHandle handle, uint8_t index, unsigned char* text, int size) {
  return libusb_get_string_descriptor_ascii(sHandle(handle), index, text, size);
}

// Walks configuration 0 and calls visit once per alternate setting, interface by interface. When
// visit returns false the walk stops early, and the call still returns success.
int sForEachAltSetting(cvusbHandle handle, cvusbAltSettingVisitor visit, void* ref) {
  libusb_config_descriptor* config = nullptr;
  int rc = libusb_get_config_descriptor(libusb_get_device(sHandle(handle)), 0, &config);
  if (rc != LIBUSB_SUCCESS) return rc;
  // One buffer is reused for every setting. bNumEndpoints is a byte, so 255 entries fit any
  // setting. The endpoints pointer given to visit is valid only during that call.
  cvusbEndpointInfo endpoints[UINT8_MAX];
  bool going = true;
  for (int i = 0; going && i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; going && a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = interface.altsetting[a];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        endpoints[e] = cvusbEndpointInfo{ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize};
      }
      cvusbAltSettingInfo setting{alt.bInterfaceNumber,   alt.bInterfaceClass, alt.bInterfaceSubClass,
                                  alt.bInterfaceProtocol, alt.bNumEndpoints,   endpoints};
      // Both outer loops test going, so the walk ends right after the setting that answered false.
      going = visit(&setting, ref);
    }
  }
  // Reached after every successful fetch, including an early stop.
  libusb_free_config_descriptor(config);
  return LIBUSB_SUCCESS;
}

int sClaimInterface(cvusbHandle handle, int interfaceNumber) {
  return libusb_claim_interface(sHandle(handle), interfaceNumber);
}

int sReleaseInterface(cvusbHandle handle, int interfaceNumber) {
  return libusb_release_interface(sHandle(handle), interfaceNumber);
}

// A plain blocking transfer. Unlike sBulkReadCancellable, it has no slot through which another
// thread could cancel it.
int sBulkTransfer(cvusbHandle handle, uint8_t endpoint, unsigned char* data, int length, int* transferred,
                  unsigned timeoutMs) {
  return libusb_bulk_transfer(sHandle(handle), endpoint, data, length, transferred, timeoutMs);
}

int sClearHalt(cvusbHandle handle, uint8_t endpoint) {
  return libusb_clear_halt(sHandle(handle), endpoint);
}

// Runs in whichever thread handles libusb's events (the writer's transfer
// may too), hence the atomic store.
void LIBUSB_CALL sTransferDone(libusb_transfer* transfer) {
  // user_data points at the reading call's done flag. This release store pairs with the acquire
  // load in that call's wait loop.
  __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_RELEASE);
}

// libusb's own synchronous bulk transfer, with the transfer left reachable
// for a cancel.
int sBulkReadCancellable(cvusbContext context, cvusbHandle handle, uint8_t endpoint, unsigned char* data,
                         int length, int* transferred, unsigned timeoutMs, cvusbReadSlot* slot) {
  *transferred = 0;
  // Zero isochronous packets, since a bulk transfer needs none.
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (!transfer) return LIBUSB_ERROR_NO_MEM;
  int done = 0;
  // done lives in this stack frame, which stays alive until the wait loop below has seen the
  // callback set it.
  libusb_fill_bulk_transfer(transfer, sHandle(handle), endpoint, data, length, sTransferDone, &done,
                            timeoutMs);
  {
    // An interrupt requested before submission ends the read with LIBUSB_ERROR_INTERRUPTED without
    // touching the device. The flag is cleared in both cases, so it affects one read only.
    std::lock_guard<std::mutex> lock(slot->lock);
    int rc = LIBUSB_ERROR_INTERRUPTED;
    if (!slot->interrupt) rc = libusb_submit_transfer(transfer);
    slot->interrupt = false;
    if (rc != LIBUSB_SUCCESS) {
      libusb_free_transfer(transfer);
      return rc;
    }
    // Published under the lock, so anyone who finds a non-null transfer in the slot finds one that
    // has already been submitted.
    slot->transfer = transfer;
  }
  // libusb_handle_events_completed may return before done is set. Looping until done guarantees
  // the callback has run before the transfer is freed.
  while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
    const int rc = libusb_handle_events_completed(sContext(context), &done);
    // On a real event-handling error the transfer is cancelled, so its callback still arrives and
    // the loop can end. An interrupted wait is simply retried.
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer);
  }
  {
    // Cleared under the lock before the free below, so anything reading the slot afterwards sees
    // null rather than a freed transfer.
    std::lock_guard<std::mutex> lock(slot->lock);
    slot->transfer = nullptr;
  }
  *transferred = transfer->actual_length;
  // Any status not listed, for example LIBUSB_TRANSFER_ERROR, is reported as LIBUSB_ERROR_IO.
  int rc = LIBUSB_ERROR_IO;
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      rc = LIBUSB_SUCCESS;
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
      rc = LIBUSB_ERROR_TIMEOUT;
      break;
    // A cancel, whether from sCancelTransfer or the error path above, is reported as interrupted.
    // *transferred still counts the bytes that arrived before it.
    case LIBUSB_TRANSFER_CANCELLED:
      rc = LIBUSB_ERROR_INTERRUPTED;
      break;
    case LIBUSB_TRANSFER_STALL:
      rc = LIBUSB_ERROR_PIPE;
      break;
    case LIBUSB_TRANSFER_OVERFLOW:
      rc = LIBUSB_ERROR_OVERFLOW;
      break;
    case LIBUSB_TRANSFER_NO_DEVICE:
      rc = LIBUSB_ERROR_NO_DEVICE;
      break;
    default:
      break;
  }
  libusb_free_transfer(transfer);
  return rc;
}

// Takes the void* that a read slot stores and treats it as the libusb transfer.
int sCancelTransfer(void* transfer) {
  return libusb_cancel_transfer(static_cast<libusb_transfer*>(transfer));
}

}  // namespace

// Aggregate initialisation is positional, so these entries must follow the field order of
// cvusbBackend.
const cvusbBackend cvusbLibusbBackend = {
    sInit,
    sExit,
    sGetDeviceList,
    sFreeDeviceList,
    sGetDeviceDescriptor,
    sOpen,
    sClose,
    sGetStringDescriptorAscii,
    sForEachAltSetting,
    sClaimInterface,
    sReleaseInterface,
    sBulkTransfer,
    sClearHalt,
    sBulkReadCancellable,
    sCancelTransfer,
};
