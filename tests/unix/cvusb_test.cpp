// The USB driver's own logic (matching, serial comparison, endpoints,
// chunking, stalls, error tolerance) against a scripted libusb.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "common/aDebug.h"
#include "common/aStream.h"
#include "support/usb/FakeUsbBackend.h"
#include "unix/aStreamOS.h"
#include "unix/cvusb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Opens a libusb-mode driver on a single scripted module.
cvusbRef sOpenModule(const FakeUsbDevice& device, const char* serial) {
  // Appends rather than replaces, so devices a test put on the bus earlier stay there and the
  // module may sit anywhere in the list.
  fakeUsb().devices.push_back(device);
  // The true argument selects the libusb mode; the context tests show this mode starts the shared
  // libusb context and the false mode does not.
  cvusbRef driver = cvusb_create_usb(true);
  // EXPECT rather than ASSERT because a googletest ASSERT cannot return from a function with a
  // value; a failure is recorded and the driver is still returned.
  EXPECT_NE(driver, nullptr);
  EXPECT_EQ(cvusb_open_corvalith_device(driver, serial), aErrNone);
  return driver;
}

std::vector<size_t> sChunkSizes() {
  std::vector<size_t> sizes;
  // Each entry of outChunks is one OUT transfer, so this list shows how a single write was split.
  for (const Bytes& chunk : fakeUsb().outChunks) sizes.push_back(chunk.size());
  return sizes;
}

FakeTransfer sIn(int rc, Bytes data = {}) {
  // The accept field only matters for OUT transfers; for IN the fake delivers data and sets the
  // transferred count to its size.
  return FakeTransfer{rc, std::move(data), -1};
}

TEST(CvusbMatching, ModuleRuleNeedsVendorAndClearTopProductBit) {
  // The vendor must match and the top product bit must be clear: 0x7FFF is the highest product id
  // accepted and 0x8000 the lowest refused.
  EXPECT_TRUE(cvusb_is_module_id(0x24FF, 0x0011));
  EXPECT_TRUE(cvusb_is_module_id(0x24FF, 0x7FFF));
  EXPECT_FALSE(cvusb_is_module_id(0x24FF, 0x8001));
  EXPECT_FALSE(cvusb_is_module_id(0x24FF, 0x8000));
  EXPECT_FALSE(cvusb_is_module_id(0x24FE, 0x0011));

  FakeUsbScope fake;
  FakeUsbDevice module = fakeModule("X");
  FakeUsbDevice hub = fakeModule("Y");
  hub.productId = 0x8001;
  FakeUsbDevice broken = fakeModule("Z");
  broken.descriptorResult = cvusbErrorIO;
  // The fake device's address is passed as the device; a failed descriptor read counts as not a
  // module, and so does a null device.
  EXPECT_TRUE(is_corvalith_device(reinterpret_cast<cvusbDevice>(&module)));
  EXPECT_FALSE(is_corvalith_device(reinterpret_cast<cvusbDevice>(&hub)));
  EXPECT_FALSE(is_corvalith_device(reinterpret_cast<cvusbDevice>(&broken)));
  EXPECT_FALSE(is_corvalith_device(nullptr));
}

TEST(CvusbOpen, PicksTheModuleWhoseSerialMatchesExactly) {
  FakeUsbScope fake;
  FakeUsbDevice otherVendor = fakeModule("0000ABCD");
  otherVendor.vendorId = 0x1234;
  FakeUsbDevice notModule = fakeModule("0000ABCD");
  notModule.productId = 0x8001;
  FakeUsbDevice unopenable = fakeModule("0000ABCD");
  unopenable.openResult = cvusbErrorAccess;
  FakeUsbDevice lowerCase = fakeModule("0000abcd");
  FakeUsbDevice shortSerial = fakeModule("ABCD");
  FakeUsbDevice wanted = fakeModule("0000ABCD");
  wanted.altSettings[0].interfaceNumber = 2;
  FakeUsbDevice after = fakeModule("0000ABCD");
  // The driver walks this list in order, so the first three are skipped for vendor, product bit
  // and open failure, and the last serves only to show the search ends at wanted.
  fakeUsb().devices = {otherVendor, notModule, unopenable, lowerCase, shortSerial, wanted, after};

  cvusbRef driver = cvusb_create_usb(true);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(cvusb_state(driver), cvusbStateCreated);
  ASSERT_EQ(cvusb_open_corvalith_device(driver, "0000ABCD"), aErrNone);
  EXPECT_EQ(cvusb_state(driver), cvusbStateReady);
  // wanted has interface 2 while after keeps the default 0, so the interface number tells which of
  // the two equal serials was taken.
  EXPECT_EQ(cvusb_interface_number(driver), 2) << "the search stops at the first match";
  // lowerCase, shortSerial and wanted were opened; the first two closed again.
  EXPECT_EQ(fakeUsb().opens, 3);
  EXPECT_EQ(fakeUsb().closes, 2);
  // The list is freed exactly once even though the walk ended early at a match.
  EXPECT_EQ(fakeUsb().listFrees, 1);
  EXPECT_EQ(fakeUsb().claimedInterfaces, std::vector<int>{2});

  EXPECT_EQ(cvusb_close_corvalith_device(driver), aErrNone);
  EXPECT_EQ(cvusb_state(driver), cvusbStateClosed);
  // Closing releases the claimed interface and closes the handle, which brings closes from 2 to 3.
  EXPECT_EQ(fakeUsb().releases, 1);
  EXPECT_EQ(fakeUsb().closes, 3);
  // The handle is gone, so a second close is a mode error, not a quiet success.
  EXPECT_EQ(cvusb_close_corvalith_device(driver), aErrMode) << "no handle any more";
  EXPECT_EQ(cvusb_destroy(&driver), aErrNone);
  EXPECT_EQ(driver, nullptr);
  // The first destroy nulled the caller's handle, so the second sees null and returns aErrParam.
  EXPECT_EQ(cvusb_destroy(&driver), aErrParam);
}

TEST(CvusbOpen, MissingModuleOrNoUsbIsNotFoundAndSilent) {
  FakeUsbScope fake;
  fakeUsb().devices = {fakeModule("00000001"), fakeModule("00000002")};
  // Both streams are captured so the checks at the end prove that a failed search prints nothing.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  cvusbRef driver = cvusb_create_usb(true);
  EXPECT_EQ(cvusb_open_corvalith_device(driver, "00000003"), aErrNotFound);
  // Both modules were opened to read their serials; neither matched, and each was closed again.
  EXPECT_EQ(fakeUsb().opens, fakeUsb().closes) << "every probed device is closed again";
  EXPECT_EQ(fakeUsb().listFrees, 1);

  // A negative listResult makes the fake return that code instead of a list; the open reports it
  // as not found.
  fakeUsb().listResult = cvusbErrorNoMem;
  EXPECT_EQ(cvusb_open_corvalith_device(driver, "00000001"), aErrNotFound);

  // A machine without USB: libusb cannot start at all.
  Corvalith_libusb_exit();
  // The exit first drops the context made by the earlier opens, so the next use must call init
  // again and meets the scripted failure.
  fakeUsb().initResult = cvusbErrorOther;
  EXPECT_EQ(Corvalith_libusb_context(), nullptr);
  // The explicit init names the failure, while the open and the stream creation below still report
  // only not found.
  EXPECT_EQ(Corvalith_libusb_init(), aErrInitialization);
  EXPECT_EQ(cvusb_open_corvalith_device(driver, "00000001"), aErrNotFound);
  aStreamRef stream = nullptr;
  EXPECT_EQ(aStream_CreateUSB(0x00000001, &stream), aErrNotFound);
  // A failed stream creation leaves the caller's pointer null.
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  (void)cvusb_destroy(&driver);
}

TEST(CvusbOpen, RealLibusbOnThisMachineFindsNothingQuietly) {
  // No fake scope is installed and the backend is reset to null; per the test name the calls go to
  // the libusb on this machine.
  cvusb_set_backend(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  aStreamRef stream = nullptr;
  // No module with this serial is attached here (nor, in CI, any USB at all).
  EXPECT_EQ(aStream_CreateUSB(0x7E57AB1E, &stream), aErrNotFound);
  // Ends the context this test started before the captured output is checked.
  Corvalith_libusb_exit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CvusbOpen, ClaimFailuresMapToErrorsAndLeaveTheDriverClosed) {
  // Each case pairs a scripted claim result with the aErr the open must return.
  struct Case {
    int claim;
    aErr expected;
  } cases[] = {{cvusbErrorBusy, aErrBusy},
               {cvusbErrorNoDevice, aErrBusy},
               {cvusbErrorAccess, aErrPermission},
               {cvusbErrorOther, aErrUnknown}};
  for (const Case& c : cases) {
    // A fresh scope per case resets the device list and every counter checked below.
    FakeUsbScope fake;
    FakeUsbDevice device = fakeModule("00000042");
    device.claimResult = c.claim;
    // A second, healthy module with the same serial follows; it must not be tried once the first
    // has failed.
    fakeUsb().devices = {device, fakeModule("00000042")};
    cvusbRef driver = cvusb_create_usb(true);
    EXPECT_EQ(cvusb_open_corvalith_device(driver, "00000042"), c.expected) << "claim " << c.claim;
    EXPECT_EQ(cvusb_state(driver), cvusbStateClosed);
    // One open and one close: the module whose claim failed is closed again and the search does
    // not go on.
    EXPECT_EQ(fakeUsb().opens, 1) << "the search stops at the matching device even when it fails";
    EXPECT_EQ(fakeUsb().closes, 1);
    uint8_t byte = 0;
    // After a failed open the state is closed, so a read is refused as a connection error before
    // any transfer.
    EXPECT_EQ(cvusb_get_from_device(driver, &byte), aErrConnection);
    (void)cvusb_destroy(&driver);
  }
}

TEST(CvusbEndpoints, TakesBulkOrInterruptEndpointsOfTheVendorInterface) {
  FakeUsbScope fake;
  // Built by hand instead of with fakeModule so that each alternate setting can be listed.
  FakeUsbDevice device;
  device.serial = "00000007";
  // Each setting lists interface number, class, subclass, protocol and endpoints as address,
  // transfer type and max packet; by USB rules bit 0x80 marks IN and types 0 to 3 are control,
  // isochronous, bulk and interrupt, so the third setting yields IN 0x82 (interrupt, 64) and OUT
  // 0x02 (bulk, 512).
  device.altSettings = {
      // A HID interface with a perfect endpoint pair is not the module's.
      {0, 0x03, 0x00, 0x00, {{0x83, 0x03, 8}, {0x04, 0x03, 8}}},
      // Right class but only an IN endpoint: not usable.
      {1, cvusbInterfaceClass, cvusbInterfaceSubClass, cvusbInterfaceProtocol, {{0x81, 0x02, 64}}},
      // The alternate setting that has both; isochronous (1) and control (0)
      // endpoints are skipped.
      {1,
       cvusbInterfaceClass,
       cvusbInterfaceSubClass,
       cvusbInterfaceProtocol,
       {{0x85, 0x01, 1023}, {0x82, 0x03, 64}, {0x06, 0x00, 8}, {0x02, 0x02, 512}}},
  };
  testing::internal::CaptureStdout();
  // With USB debugging on, the driver prints the chosen max packet sizes to stdout, which the
  // check below compares.
  aCorvalithDebuggingEnable = true;
  aCorvalithDebuggingLevel = aDEBUG_USB;
  cvusbRef driver = sOpenModule(device, "00000007");
  // The debugging flags are globals, so they are switched off again before anything else runs.
  aCorvalithDebuggingEnable = false;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "In Endpoint Max packet: 64\nOut Endpoint Max packet: 512\n");
  EXPECT_EQ(cvusb_interface_number(driver), 1);
  EXPECT_EQ(cvusb_in_endpoint(driver), 0x82);
  EXPECT_EQ(cvusb_out_endpoint(driver), 0x02);
  (void)cvusb_destroy(&driver);
  // destroy alone, without a close first, still releases the interface and closes the handle.
  EXPECT_EQ(fakeUsb().releases, 1) << "destroy closes a still-open handle";
  EXPECT_EQ(fakeUsb().closes, 1);
}

TEST(CvusbEndpoints, NoEndpointPairOrUnreadableConfigIsAConfigurationError) {
  FakeUsbScope fake;
  FakeUsbDevice onlyOut;
  onlyOut.serial = "00000008";
  onlyOut.altSettings = {
      {0, cvusbInterfaceClass, cvusbInterfaceSubClass, cvusbInterfaceProtocol, {{0x01, 2, 64}}}};
  FakeUsbDevice noConfig = fakeModule("00000009");
  noConfig.configResult = cvusbErrorIO;
  fakeUsb().devices = {onlyOut, noConfig};

  cvusbRef driver = cvusb_create_usb(true);
  EXPECT_EQ(cvusb_open_corvalith_device(driver, "00000008"), aErrConfiguration);
  EXPECT_EQ(cvusb_state(driver), cvusbStateClosed);
  // No claim was made: the endpoint search fails before the interface is claimed.
  EXPECT_EQ(fakeUsb().claims, 0);
  // An unreadable configuration gives the same error even for a module with a normal interface.
  EXPECT_EQ(cvusb_open_corvalith_device(driver, "00000009"), aErrConfiguration);
  EXPECT_EQ(fakeUsb().opens, fakeUsb().closes);
  // Called directly, find_usb_endpoints returns the backend's invalid-parameter code, not an aErr,
  // when no handle is open.
  EXPECT_EQ(find_usb_endpoints(driver), cvusbErrorInvalidParam) << "no open handle";
  (void)cvusb_destroy(&driver);
}

TEST(CvusbWrite, ChunksByMaxPacketAndNeverSends512) {
  FakeUsbScope fake;
  // OUT max packet 512; IN keeps the default 64.
  cvusbRef driver = sOpenModule(fakeModule("00000001", 512), "00000001");
  Bytes data(1100);
  // A pattern of i * 7 makes lost, repeated or reordered chunks show up in the joined bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);

  EXPECT_EQ(cvusb_write_to_device(driver, data.data(), 512), aErrNone);
  // Exactly 512 bytes go out as 511 then 1: with a 512-byte packet size no transfer is ever 512
  // bytes long.
  EXPECT_EQ(sChunkSizes(), (std::vector<size_t>{511, 1}));
  fakeUsb().outChunks.clear();

  EXPECT_EQ(cvusb_write_to_device(driver, data.data(), data.size()), aErrNone);
  // 1100 bytes split as 511 + 511 + 78.
  EXPECT_EQ(sChunkSizes(), (std::vector<size_t>{511, 511, 78}));
  Bytes joined;
  for (const Bytes& chunk : fakeUsb().outChunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(joined, data);
  for (uint8_t ep : fakeUsb().outEndpoints) EXPECT_EQ(ep, 0x01);
  // Every OUT transfer goes to endpoint 0x01 with a 50 ms time-out.
  for (unsigned ms : fakeUsb().outTimeouts) EXPECT_EQ(ms, 50u);
  (void)cvusb_destroy(&driver);

  // A second scope nested in the first installs fresh state, so the counts below start empty.
  FakeUsbScope small;
  driver = sOpenModule(fakeModule("00000001", 64), "00000001");
  EXPECT_EQ(cvusb_write_to_device(driver, data.data(), 130), aErrNone);
  // With 64-byte packets full-size chunks are allowed: 130 = 64 + 64 + 2.
  EXPECT_EQ(sChunkSizes(), (std::vector<size_t>{64, 64, 2}));
  (void)cvusb_destroy(&driver);
}

TEST(CvusbWrite, PartialAndFailedTransfersResumeWithoutResending) {
  FakeUsbScope fake;
  cvusbRef driver = sOpenModule(fakeModule("00000001", 64), "00000001");
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // 10 accepted, then a time-out after 20 more went out, then the rest.
  fakeUsb().outScript = {{cvusbSuccess, {}, 10}, {cvusbErrorTimeout, {}, 20}};
  EXPECT_EQ(cvusb_write_to_device(driver, data.data(), data.size()), aErrNone);
  // Each transfer offers the next 64 bytes from where the last stopped: 0, then 10 after the
  // partial accept, then 30 after the 20 taken by the time-out, then 94, leaving 100 - 94 = 6.
  ASSERT_EQ(sChunkSizes(), (std::vector<size_t>{64, 64, 64, 6}));
  // Since data[i] equals i, a chunk's first byte is its offset in the data.
  EXPECT_EQ(fakeUsb().outChunks[1][0], 10);
  EXPECT_EQ(fakeUsb().outChunks[2][0], 30);
  EXPECT_EQ(fakeUsb().outChunks[3][0], 94);
  (void)cvusb_destroy(&driver);
}

TEST(CvusbWrite, TenFailedTransfersGiveWriteErrorAndStallsClearTheOutEndpoint) {
  FakeUsbScope fake;
  cvusbRef driver = sOpenModule(fakeModule("00000001", 64), "00000001");
  Bytes data(8, 0x55);
  // Ten time-outs that accept nothing.
  for (int i = 0; i < 10; ++i) fakeUsb().outScript.push_back({cvusbErrorTimeout, {}, 0});
  EXPECT_EQ(cvusb_write_to_device(driver, data.data(), data.size()), aErrWrite);
  // Exactly ten attempts are made before the write gives up.
  EXPECT_EQ(fakeUsb().outChunks.size(), 10u);
  EXPECT_EQ(cvusb_state(driver), cvusbStateReady) << "aErrWrite does not count toward failure";

  // A stall is cleared and sending goes on.
  fakeUsb().outChunks.clear();
  // A pipe error is a stall; the fake's empty clear-halt script makes the clear succeed.
  fakeUsb().outScript = {{cvusbErrorPipe, {}, 0}};
  EXPECT_EQ(cvusb_write_to_device(driver, data.data(), data.size()), aErrNone);
  EXPECT_EQ(fakeUsb().clearedHalts, Bytes{0x01});
  // Two transfers: the stalled one and the resend of all 8 bytes after clearing.
  EXPECT_EQ(fakeUsb().outChunks.size(), 2u);

  // A stall that cannot be cleared is an I/O error, ridden out four times;
  // the fifth in a row fails the driver for good.
  for (int i = 0; i < 4; ++i) {
    // The stall's clear fails with no device, which counts as one I/O error.
    fakeUsb().outScript = {{cvusbErrorPipe, {}, 0}};
    fakeUsb().clearHaltResults = {cvusbErrorNoDevice};
    EXPECT_EQ(cvusb_write_to_device(driver, data.data(), data.size()), aErrNone) << "error " << i + 1;
    EXPECT_EQ(cvusb_state(driver), cvusbStateReady);
  }
  fakeUsb().outScript = {{cvusbErrorPipe, {}, 0}};
  fakeUsb().clearHaltResults = {cvusbErrorNoDevice};
  // The fifth I/O error in a row returns aErrIO and moves the driver to the failed state.
  EXPECT_EQ(cvusb_write_to_device(driver, data.data(), data.size()), aErrIO);
  EXPECT_EQ(cvusb_state(driver), cvusbStateFailed);
  size_t transfers = fakeUsb().outChunks.size();
  // Once failed, both writes and reads return aErrIO at once.
  EXPECT_EQ(cvusb_write_to_device(driver, data.data(), data.size()), aErrIO);
  uint8_t byte = 0;
  EXPECT_EQ(cvusb_get_from_device(driver, &byte), aErrIO);
  EXPECT_EQ(fakeUsb().outChunks.size(), transfers) << "a failed driver makes no transfer";
  (void)cvusb_destroy(&driver);
}

TEST(CvusbRead, BuffersOneTransferAndDeliversByteByByte) {
  FakeUsbScope fake;
  cvusbRef driver = sOpenModule(fakeModule("00000001"), "00000001");
  // One success with three bytes, a time-out that still delivered one byte, then a time-out and a
  // success that both deliver nothing.
  fakeUsb().inScript = {sIn(cvusbSuccess, {0x04, 0x00, 0x04}), sIn(cvusbErrorTimeout, {0x09}),
                        sIn(cvusbErrorTimeout), sIn(cvusbSuccess)};
  Bytes got;
  uint8_t byte = 0;
  // The four bytes need only two transfers: each transfer fills a buffer that later calls drain
  // one byte at a time.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(cvusb_get_from_device(driver, &byte), aErrNone);
    got.push_back(byte);
  }
  EXPECT_EQ(got, (Bytes{0x04, 0x00, 0x04, 0x09})) << "a time-out that delivered bytes is a success";
  EXPECT_EQ(fakeUsb().inTransfers, 2);
  // IN transfers wait up to 1000 ms.
  EXPECT_EQ(fakeUsb().inTimeouts[0], 1000u);
  EXPECT_EQ(cvusb_get_from_device(driver, &byte), aErrNotReady) << "time-out with nothing";
  EXPECT_EQ(cvusb_get_from_device(driver, &byte), aErrNotReady) << "success with nothing";
  // An interrupt ends the next read with no byte and no transfer; the
  // module's bytes come with the read after it.
  fakeUsb().inScript = {sIn(cvusbSuccess, {0x07})};
  const int transfers = fakeUsb().inTransfers;
  // The interrupt ends the next read with no byte and no transfer, leaving the scripted byte for
  // the read after it.
  cvusb_interrupt_read(driver);
  EXPECT_EQ(cvusb_get_from_device(driver, &byte), aErrNotReady);
  EXPECT_EQ(fakeUsb().inTransfers, transfers);
  ASSERT_EQ(cvusb_get_from_device(driver, &byte), aErrNone);
  EXPECT_EQ(byte, 0x07);
  (void)cvusb_destroy(&driver);
}

TEST(CvusbRead, FourIOErrorsAreRiddenOutTheFifthFailsAndStallsDoNotCount) {
  FakeUsbScope fake;
  cvusbRef driver = sOpenModule(fakeModule("00000001"), "00000001");
  // 0xEE is a marker that shows later whether any byte was ever stored.
  uint8_t byte = 0xEE;
  // Starts true so that the false checks prove the driver wrote the flag.
  bool delivered = true;
  for (int i = 0; i < 4; ++i) fakeUsb().inScript.push_back(sIn(cvusbErrorIO));
  fakeUsb().inScript.push_back(sIn(cvusbErrorPipe));
  for (int i = 0; i < 4; ++i) fakeUsb().inScript.push_back(sIn(cvusbErrorOverflow));
  fakeUsb().inScript.push_back(sIn(cvusbErrorNoDevice));

  for (int i = 0; i < 4; ++i) {
    // A ridden-out I/O error returns aErrNone with delivered false, not a byte.
    EXPECT_EQ(cvusb_get_byte(driver, &byte, &delivered), aErrNone) << "error " << i + 1;
    EXPECT_FALSE(delivered);
  }
  // The stall is cleared on IN endpoint 0x81 and reported as not ready.
  EXPECT_EQ(cvusb_get_byte(driver, &byte, &delivered), aErrNotReady) << "a stall";
  EXPECT_EQ(fakeUsb().clearedHalts, Bytes{0x81});
  for (int i = 0; i < 4; ++i) {
    // Overflow errors count as I/O errors, but the stall reset the count, so four more are ridden
    // out.
    EXPECT_EQ(cvusb_get_byte(driver, &byte, &delivered), aErrNone) << "after the stall the count starts over";
  }
  EXPECT_EQ(cvusb_state(driver), cvusbStateReady);
  // The no-device error is the fifth in a row, so the driver fails.
  EXPECT_EQ(cvusb_get_byte(driver, &byte, &delivered), aErrIO);
  EXPECT_EQ(cvusb_state(driver), cvusbStateFailed);
  int transfers = fakeUsb().inTransfers;
  fakeUsb().inScript = {sIn(cvusbSuccess, {1})};
  EXPECT_EQ(cvusb_get_byte(driver, &byte, &delivered), aErrIO);
  // A failed driver makes no transfer, even with data scripted.
  EXPECT_EQ(fakeUsb().inTransfers, transfers);
  EXPECT_EQ(byte, 0xEE) << "no byte was ever stored";
  (void)cvusb_destroy(&driver);
}

TEST(CvusbRead, StateDecidesBeforeAnyTransfer) {
  FakeUsbScope fake;
  fakeUsb().devices = {fakeModule("00000001")};
  cvusbRef driver = cvusb_create_usb(true);
  uint8_t byte = 0;
  Bytes one{1};
  // Before opening, the state is created and calls are not ready; after a close they are
  // connection errors.
  EXPECT_EQ(cvusb_get_from_device(driver, &byte), aErrNotReady) << "created, not opened";
  EXPECT_EQ(cvusb_write_to_device(driver, one.data(), 1), aErrNotReady);
  ASSERT_EQ(cvusb_open_corvalith_device(driver, "00000001"), aErrNone);
  ASSERT_EQ(cvusb_close_corvalith_device(driver), aErrNone);
  EXPECT_EQ(cvusb_get_from_device(driver, &byte), aErrConnection);
  EXPECT_EQ(cvusb_write_to_device(driver, one.data(), 1), aErrConnection);
  EXPECT_EQ(fakeUsb().inTransfers, 0);
  EXPECT_TRUE(fakeUsb().outChunks.empty());
  // A null byte pointer or driver is a parameter error.
  EXPECT_EQ(cvusb_get_from_device(driver, nullptr), aErrParam);
  EXPECT_EQ(cvusb_get_from_device(nullptr, &byte), aErrParam);
  (void)cvusb_destroy(&driver);
}

TEST(CvusbContext, SharedContextIsMadeOnceAndFreshAfterExit) {
  FakeUsbScope fake;
  // The first call to the accessor creates the shared context; the second returns the same one.
  cvusbContext first = Corvalith_libusb_context();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Corvalith_libusb_context(), first);
  // With a context already there, init succeeds without a second backend init, as inits stays 1.
  EXPECT_EQ(Corvalith_libusb_init(), aErrNone);
  cvusbRef driver = cvusb_create_usb(true);
  EXPECT_EQ(fakeUsb().inits, 1);
  Corvalith_libusb_exit();
  EXPECT_EQ(fakeUsb().exits, 1);
  // A second exit finds no context and does nothing.
  Corvalith_libusb_exit();
  EXPECT_EQ(fakeUsb().exits, 1) << "nothing left to end";
  cvusbRef second = cvusb_create_usb(true);
  EXPECT_EQ(fakeUsb().inits, 2) << "creating a libusb driver makes the context again";
  // A kernel-mode driver leaves the context alone.
  cvusbRef kernel = cvusb_create_usb(false);
  EXPECT_EQ(fakeUsb().inits, 2);
  (void)cvusb_destroy(&driver);
  (void)cvusb_destroy(&second);
  (void)cvusb_destroy(&kernel);
}

TEST(CvusbContext, EndedContextLivesOnWhileADeviceIsOpenOrItsListIsWalked) {
  FakeUsbScope fake;
  fakeUsb().devices = {fakeModule("00000001")};
  // The fake bus now holds two modules, so the list below counts 2.
  cvusbRef driver = sOpenModule(fakeModule("00000002"), "00000002");
  cvusbDevice* list = nullptr;
  cvusbContextUse use = nullptr;
  // Returns the device count and a use token that keeps the current context alive while the list
  // is walked.
  ASSERT_EQ(cvusb_get_device_list(&list, &use), 2);
  ASSERT_NE(use, nullptr);
  // The exit is held back: an open device and a walked list still use this context.
  Corvalith_libusb_exit();
  EXPECT_EQ(fakeUsb().exits, 0) << "a device is open and a list is walked on it";
  ASSERT_NE(Corvalith_libusb_context(), nullptr);
  // The first init came with the open; asking for the context after the exit makes a second one.
  EXPECT_EQ(fakeUsb().inits, 2) << "the next use gets a fresh context meanwhile";
  // Freeing the list drops its use and nulls the token, but the open device still holds the old
  // context.
  cvusb_free_device_list(list, &use);
  EXPECT_EQ(use, nullptr);
  EXPECT_EQ(fakeUsb().exits, 0) << "the device is still open";
  const Bytes ping{0xAD, 0x00};
  // The open device keeps working on the old context.
  EXPECT_EQ(cvusb_write_to_device(driver, ping.data(), ping.size()), aErrNone);
  EXPECT_EQ(cvusb_close_corvalith_device(driver), aErrNone);
  // Closing its last user ends the old context.
  EXPECT_EQ(fakeUsb().exits, 1) << "ended with its last user";
  Corvalith_libusb_exit();
  // The fresh context had no user, so exit ends it at once.
  EXPECT_EQ(fakeUsb().exits, 2) << "the fresh one had no user";

  fakeUsb().initResult = cvusbErrorAccess;
  int initResult = cvusbSuccess;
  // When libusb cannot start, the list call returns the init code, reports it through the third
  // argument and leaves list and token null.
  EXPECT_EQ(cvusb_get_device_list(&list, &use, &initResult), cvusbErrorAccess) << "libusb cannot start";
  EXPECT_EQ(initResult, cvusbErrorAccess);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(use, nullptr);
  (void)cvusb_destroy(&driver);
}

TEST(CvusbKernelMode, LibusbOnlyCallsRefuseAKernelDriverWithoutFile) {
  // No fake is installed: a kernel-mode driver without a file refuses libusb-only calls with
  // aErrMode before touching any backend.
  cvusbRef driver = cvusb_create_usb(false);
  ASSERT_NE(driver, nullptr);
  uint8_t byte = 0;
  EXPECT_EQ(cvusb_get_from_device(driver, &byte), aErrMode);
  EXPECT_EQ(cvusb_write_to_device(driver, &byte, 1), aErrMode);
  // Closing with nothing open succeeds and leaves the state created.
  EXPECT_EQ(cvusb_close_corvalith_device(driver), aErrNone) << "no file open: no effect";
  EXPECT_EQ(cvusb_state(driver), cvusbStateCreated);
  EXPECT_NE(find_usb_endpoints(driver), cvusbSuccess);
  (void)cvusb_destroy(&driver);
}

TEST(UsbStream, ReadsAndWritesThroughTheDriverAndNeverInventsBytes) {
  FakeUsbScope fake;
  // The numeric serial 0xABCD is matched against this module's text 0000ABCD.
  fakeUsb().devices = {fakeModule("0000ABCD", 64)};
  aStreamRef stream = nullptr;
  // Serial 0 and a null out-pointer are parameter errors.
  EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
  EXPECT_EQ(aStream_CreateUSB(0xABCD, nullptr), aErrParam);
  EXPECT_EQ(aStream_CreateUSB(0xABCE, &stream), aErrNotFound);
  ASSERT_EQ(aStream_CreateUSB(0xABCD, &stream), aErrNone);

  Bytes packet{0xAD, 0x00};
  EXPECT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
  uint8_t one = 0x42;
  EXPECT_EQ(aStream_Write(stream, &one, 1), aErrNone);
  // Each stream write became one OUT transfer here: the two-byte packet, then the single byte.
  ASSERT_EQ(fakeUsb().outChunks.size(), 2u);
  EXPECT_EQ(fakeUsb().outChunks[0], packet);
  EXPECT_EQ(fakeUsb().outChunks[1], Bytes{0x42});

  // A ridden-out I/O error reads as "nothing yet", never as a byte.
  fakeUsb().inScript = {sIn(cvusbErrorIO), sIn(cvusbSuccess, {0x04, 0x00})};
  uint8_t got[2] = {};
  // The ridden-out I/O error reads as not ready; the next read gets both bytes of one transfer.
  EXPECT_EQ(aStream_Read(stream, got, 2), aErrNotReady);
  EXPECT_EQ(aStream_Read(stream, got, 2), aErrNone);
  EXPECT_EQ(got[0], 0x04);
  EXPECT_EQ(got[1], 0x00);

  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  // Destroying the stream releases the interface and closes every opened handle.
  EXPECT_EQ(fakeUsb().releases, 1);
  EXPECT_EQ(fakeUsb().opens, fakeUsb().closes);
}

}  // namespace

TEST(CvusbHandle, ForeignDriverIsRefusedAndDestroyNullsTheHandle) {
  // A zeroed static buffer that cvusb_create_usb never made; every call must tell it is no driver
  // and refuse it, and destroy must not null it.
  alignas(std::max_align_t) static unsigned char foreign[4096] = {};
  cvusbRef stranger = reinterpret_cast<cvusbRef>(foreign);
  uint8_t byte = 0;
  const uint8_t out = 1;
  EXPECT_EQ(cvusb_open_corvalith_device(stranger, "00000001"), aErrParam);
  EXPECT_EQ(cvusb_write_to_device(stranger, &out, 1), aErrParam);
  EXPECT_EQ(cvusb_get_from_device(stranger, &byte), aErrParam);
  EXPECT_EQ(cvusb_close_corvalith_device(stranger), aErrParam);
  EXPECT_EQ(cvusb_destroy(&stranger), aErrParam);
  EXPECT_NE(stranger, nullptr);

  // A real driver, by contrast, is destroyed and the handle nulled.
  cvusbRef driver = cvusb_create_usb(false);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(cvusb_destroy(&driver), aErrNone);
  EXPECT_EQ(driver, nullptr);
}
