// USB discovery against a scripted libusb: which devices count as modules,
// what their specs say, and that every device opened is closed again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/aDiscovery.h"
#include "support/usb/FakeUsbBackend.h"

namespace {

// Collects what sCollect receives; stopAfter ends the search once that many specs arrived, and
// count sets the flag each device is reported with.
struct Found {
  std::vector<linkSpec> specs;
  size_t stopAfter = 0;  // 0: never stop
  bool count = true;
};

// Copies each spec, reports it counted or not, and asks to go on until stopAfter specs arrived:
// with stopAfter 1 the first push gives size 1, and 1 < 1 stops.
bool sCollect(const linkSpec* spec, uint8_t* counted, void* ref) {
  Found* found = static_cast<Found*>(ref);
  found->specs.push_back(*spec);
  *counted = found->count ? 1 : 0;
  return found->stopAfter == 0 || found->specs.size() < found->stopAfter;
}

FakeUsbDevice sDevice(uint16_t vendorId, uint16_t productId, const std::string& serial) {
  FakeUsbDevice d = fakeModule(serial);
  d.vendorId = vendorId;
  d.productId = productId;
  return d;
}

TEST(DiscoveryUsb, ReportsOnlyModulesWithAnEightDigitSerial) {
  FakeUsbScope scope;
  auto& devices = fakeUsb().devices;
  // Only the first and last entries qualify: wrong vendor, set top product bit, serials not eight
  // hexadecimal digits and failed opens or string reads are all dropped.
  devices.push_back(sDevice(0x24FF, 0x0011, "0000ABCD"));
  devices.push_back(sDevice(0x24FF, 0x8001, "11111111"));  // top product bit: not a module
  devices.push_back(sDevice(0x1234, 0x0011, "22222222"));  // other vendor
  devices.push_back(sDevice(0x24FF, 0x0013, "1234567"));   // 7 characters
  devices.push_back(sDevice(0x24FF, 0x0013, "123456789"));
  devices.push_back(sDevice(0x24FF, 0x0013, "12 4567G"));  // not hexadecimal
  FakeUsbDevice unopenable = sDevice(0x24FF, 0x0013, "33333333");
  unopenable.openResult = cvusbErrorAccess;
  devices.push_back(unopenable);
  FakeUsbDevice gone = sDevice(0x24FF, 0x0013, "55555555");
  gone.openResult = cvusbErrorNoDevice;  // left the bus after the list
  devices.push_back(gone);
  FakeUsbDevice unreadable = sDevice(0x24FF, 0x0013, "44444444");
  unreadable.stringResult = cvusbErrorIO;
  devices.push_back(unreadable);
  // Lowercase hexadecimal is accepted here and read as 0xABCDEF01.
  devices.push_back(sDevice(0x24FF, 0x7F04, "abcdef01"));

  Found found;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &found, 0), 2u);
  ASSERT_EQ(found.specs.size(), 2u);

  const linkSpec& first = found.specs[0];
  EXPECT_EQ(first.type, USB);
  EXPECT_EQ(first.serialNumber, 0xABCDu);
  EXPECT_EQ(first.t.usb.serialNumber, 0xABCDu);
  // model is the low byte of product id 0x0011.
  EXPECT_EQ(first.model, 0x11u);
  EXPECT_EQ(first.module, 0u);
  EXPECT_EQ(first.router, 0u);
  EXPECT_EQ(first.routerSerialNumber, 0u);
  EXPECT_EQ(found.specs[1].serialNumber, 0xABCDEF01u);
  EXPECT_EQ(found.specs[1].model, 0x04u) << "model is the low byte of the product id";

  aDiscoveryUSBProblems problems{};
  aDiscovery_GetUSBProblems(&problems);
  // Only the access-refused module counts as unopened; a no-device open failure is not counted.
  EXPECT_EQ(problems.unopened, 1u) << "only the refused module; not the one that left the bus";

  // Non-modules are never opened; every opened device is closed; the list is
  // freed once.
  FakeUsbState& s = fakeUsb();
  // Eight devices pass the vendor and product checks; the two whose open fails are not counted,
  // leaving 6 opens, each closed again.
  EXPECT_EQ(s.opens, 6);
  EXPECT_EQ(s.closes, s.opens);
  EXPECT_EQ(s.lists, 1);
  EXPECT_EQ(s.listFrees, 1);
}

TEST(DiscoveryUsb, CallbackDecidesCountingAndStopping) {
  FakeUsbScope scope;
  for (const char* serial : {"00000001", "00000002", "00000003"})
    fakeUsb().devices.push_back(fakeModule(serial));

  Found uncounted;
  uncounted.count = false;
  // Nothing counted, yet all three were reported: an uncounted device does not end the search.
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &uncounted, 0), 0u);
  EXPECT_EQ(uncounted.specs.size(), 3u) << "an uncounted device does not end the search";

  const int opensBefore = fakeUsb().opens;
  Found stopping;
  stopping.stopAfter = 1;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &stopping, 0), 1u);
  ASSERT_EQ(stopping.specs.size(), 1u);
  EXPECT_EQ(stopping.specs[0].serialNumber, 1u);
  // Only the first module was opened; the walk ends when the callback returns false.
  EXPECT_EQ(fakeUsb().opens - opensBefore, 1) << "devices after the stop are not opened";
  EXPECT_EQ(fakeUsb().closes, fakeUsb().opens);
  EXPECT_EQ(fakeUsb().listFrees, fakeUsb().lists);
}

TEST(DiscoveryUsb, NoUsbSubsystemFindsNothingSilently) {
  FakeUsbScope scope;
  fakeUsb().devices.push_back(fakeModule("00000001"));
  // With libusb unable to start, enumeration finds nothing and FindFirstModule gives null.
  fakeUsb().initResult = cvusbErrorOther;
  Found found;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &found, 0), 0u);
  EXPECT_TRUE(found.specs.empty());
  EXPECT_EQ(aDiscovery_FindFirstModule(USB, 0), nullptr);

  fakeUsb().initResult = cvusbSuccess;
  fakeUsb().listResult = cvusbErrorNoMem;
  EXPECT_EQ(aDiscovery_EnumerateModules(USB, sCollect, &found, 0), 0u);
  EXPECT_TRUE(found.specs.empty());
  aDiscoveryUSBProblems problems{};
  aDiscovery_GetUSBProblems(&problems);
  EXPECT_TRUE(problems.listFailed);
  // A failed list is recorded in the problems with the libusb name of the error code.
  EXPECT_STREQ(problems.usbError, "LIBUSB_ERROR_NO_MEM");
}

TEST(DiscoveryUsb, FindModuleStopsAtTheSerialNumber) {
  FakeUsbScope scope;
  for (const char* serial : {"00000000", "0A0B0C0D", "40F5849A", "40F5849B"}) {
    fakeUsb().devices.push_back(fakeModule(serial));
  }

  linkSpec* spec = aDiscovery_FindModule(USB, 0x40F5849A, 0);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, USB);
  EXPECT_EQ(spec->serialNumber, 0x40F5849Au);
  EXPECT_EQ(spec->t.usb.serialNumber, 0x40F5849Au);
  EXPECT_EQ(spec->model, 0x11u);
  // Opened in list order: 00000000, 0A0B0C0D and the match 40F5849A; 40F5849B is never opened.
  EXPECT_EQ(fakeUsb().opens, 3) << "the device after the match is not opened";
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);

  spec = aDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(spec, nullptr);
  // 00000000 reads as serial 0, which FindFirstModule skips.
  EXPECT_EQ(spec->serialNumber, 0x0A0B0C0Du) << "serial number 0 is skipped";
  (void)aLinkSpec_Destroy(&spec);

  EXPECT_EQ(aDiscovery_FindModule(USB, 0x12345678, 0), nullptr);
  EXPECT_EQ(fakeUsb().closes, fakeUsb().opens);
  EXPECT_EQ(fakeUsb().listFrees, fakeUsb().lists);
}

}  // namespace
