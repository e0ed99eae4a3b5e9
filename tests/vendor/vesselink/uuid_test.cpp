// The package's fixed tables and texts: UUID forms, property and permission bits, ATT codes and
// the error texts.

#include <gtest/gtest.h>

#include "src/runtime/panic.h"
#include "vendor/vesselink/src/peripheral/corebluetooth/mod.h"
#include "vendor/vesselink/src/uuid.h"

namespace vesselink {
namespace {

Uuid uuid(std::string_view text) {
  const auto parsed = Uuid::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Uuid());
}

TEST(VesselinkUuid, SystemTextsInEveryFormBecomeTheSameUuid) {
  struct Case {
    std::string_view system_text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"180D", "0000180d-0000-1000-8000-00805f9b34fb"},
      {"180d", "0000180d-0000-1000-8000-00805f9b34fb"},
      {"1234ABCD", "1234abcd-0000-1000-8000-00805f9b34fb"},
      {"6F2A0001-5B1E-4A8A-9C3E-2D7B1E0C4A11", "6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"},
      {"6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11", "6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"},
      {"{6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11}", "6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"},
      {"urn:uuid:6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11", "6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"},
      {"6f2a00015b1e4a8a9c3e2d7b1e0c4a11", "6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cbuuid_string_to_uuid(c.system_text).to_string(), c.expected) << c.system_text;
  }
}

TEST(VesselinkUuid, RoundTripThroughTheSystemKeepsTheUuid) {
  for (const auto text :
       {"6f2a0004-5b1e-4a8a-9c3e-2d7b1e0c4a11", "0000180d-0000-1000-8000-00805f9b34fb",
        "1234abcd-0000-1000-8000-00805f9b34fb", "00000000-0000-0000-0000-000000000000"}) {
    const Uuid original = uuid(text);
    const auto system = uuid_to_cbuuid(original);
    EXPECT_EQ(cbuuid_to_uuid(*system), original) << text << " via " << system->uuid_string();
  }
  // The system writes UUIDs on the Bluetooth base in their short form.
  EXPECT_EQ(uuid_to_cbuuid(uuid("0000180d-0000-1000-8000-00805f9b34fb"))->uuid_string(), "180D");
  EXPECT_EQ(uuid_to_cbuuid(uuid("1234abcd-0000-1000-8000-00805f9b34fb"))->uuid_string(),
            "1234ABCD");
}

TEST(VesselinkUuid, TextsNoRuleParsesAreFatal) {
  for (const auto text :
       {"", "18", "180G", "1234ABC", "6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a1",
        "6f2a0001x5b1e-4a8a-9c3e-2d7b1e0c4a11", "zz2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"}) {
    try {
      (void)cbuuid_string_to_uuid(text);
      ADD_FAILURE() << "no panic for " << text;
    } catch (const tavrinel::Panic& panic) {
      EXPECT_EQ(panic.info().message, "Invalid UUID string: " + std::string(text));
      EXPECT_NE(panic.info().file.find("vendor/vesselink/"), std::string::npos);
    }
  }
}

TEST(VesselinkTables, PropertyAndPermissionBits) {
  const std::pair<CharProperty, std::uint32_t> properties[] = {
      {CharProperty::Broadcast, 1},
      {CharProperty::Read, 2},
      {CharProperty::WriteWithoutResponse, 4},
      {CharProperty::Write, 8},
      {CharProperty::AuthenticatedSignedWrites, 64},
      {CharProperty::Notify, 16},
      {CharProperty::NotifyEncryptionRequired, 256},
      {CharProperty::Indicate, 32},
      {CharProperty::IndicateEncryptionRequired, 512},
      {CharProperty::ExtendedProperties, 128},
  };
  for (const auto& [property, bit] : properties) {
    EXPECT_EQ(property_bit(property), bit) << static_cast<int>(property);
  }
  const std::pair<AttrPermission, std::uint32_t> permissions[] = {
      {AttrPermission::Readable, 1},
      {AttrPermission::Writeable, 2},
      {AttrPermission::ReadEncryptionRequired, 4},
      {AttrPermission::WriteEncryptionRequired, 8},
  };
  for (const auto& [permission, bit] : permissions) {
    EXPECT_EQ(permission_bit(permission), bit) << static_cast<int>(permission);
  }
  const std::pair<AttResult, std::uint8_t> codes[] = {
      {AttResult::Success, 0},
      {AttResult::InvalidHandle, 1},
      {AttResult::RequestNotSupported, 6},
      {AttResult::InvalidOffset, 7},
      {AttResult::UnlikelyError, 14},
  };
  for (const auto& [result, code] : codes) {
    EXPECT_EQ(att_code(result), code) << static_cast<int>(result);
  }
}

TEST(VesselinkTables, CharacteristicsCombineTheirBits) {
  const GattCharacteristic defaults;
  auto made = to_cb_characteristic(defaults);
  EXPECT_EQ(made->properties(), 26u);
  EXPECT_EQ(made->permissions(), 3u);
  EXPECT_FALSE(made->value().has_value());
  EXPECT_TRUE(made->descriptors().empty());
  EXPECT_EQ(made->uuid()->uuid_string(), "00000000-0000-0000-0000-000000000000");

  struct Case {
    std::vector<CharProperty> properties;
    std::vector<AttrPermission> permissions;
    std::uint32_t property_bits;
    std::uint32_t permission_bits;
  };
  const Case cases[] = {
      {{CharProperty::Write, CharProperty::WriteWithoutResponse},
       {AttrPermission::Writeable},
       12,
       2},
      {{CharProperty::Notify}, {AttrPermission::Readable}, 16, 1},
      {{CharProperty::Read}, {}, 2, 0},
      {{},
       {AttrPermission::ReadEncryptionRequired, AttrPermission::WriteEncryptionRequired},
       0,
       12},
      {{CharProperty::Notify, CharProperty::Notify},
       {AttrPermission::Readable, AttrPermission::Readable},
       16,
       1},
  };
  for (const auto& c : cases) {
    GattCharacteristic characteristic;
    characteristic.properties = c.properties;
    characteristic.permissions = c.permissions;
    const auto cb = to_cb_characteristic(characteristic);
    EXPECT_EQ(cb->properties(), c.property_bits);
    EXPECT_EQ(cb->permissions(), c.permission_bits);
  }

  GattCharacteristic valued;
  valued.uuid = uuid("6f2a0004-5b1e-4a8a-9c3e-2d7b1e0c4a11");
  valued.value = Bytes{1, 2, 3};
  valued.descriptors = {{uuid("00002901-0000-1000-8000-00805f9b34fb"), Bytes{'h', 'i'}},
                        {uuid("00002904-0000-1000-8000-00805f9b34fb"), std::nullopt}};
  const auto cb = to_cb_characteristic(valued);
  EXPECT_EQ(cb->value(), (Bytes{1, 2, 3}));
  ASSERT_EQ(cb->descriptors().size(), 2u);
  EXPECT_EQ(cb->descriptors()[0]->uuid()->uuid_string(), "2901");
  EXPECT_EQ(cb->descriptors()[0]->value(), (Bytes{'h', 'i'}));
  EXPECT_EQ(cb->descriptors()[1]->uuid()->uuid_string(), "2904");
  EXPECT_FALSE(cb->descriptors()[1]->value().has_value());
}

TEST(VesselinkError, KindTextsAndDisplay) {
  struct Case {
    VesselinkErrorKind kind;
    std::string kind_text;
  };
  const Case cases[] = {
      {VesselinkErrorKind::CoreBluetooth, "<Vesselink CoreBluetooth Error>"},
      {VesselinkErrorKind::PermissionDenied, "<Vesselink PermissionDenied Error>"},
      {VesselinkErrorKind::ChannelError, "<Vesselink ChannelError Error>"},
  };
  for (const auto& c : cases) {
    const auto error = VesselinkError::make("Timeout waiting for event", c.kind);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.kind_text(), c.kind_text);
    EXPECT_EQ(error.display(), "**Vesselink " + std::string(kind_name(c.kind)) + " Error**\n\n\t" +
                                   c.kind_text + ":\n\t\tTimeout waiting for event");
  }
  EXPECT_EQ(
      VesselinkError::make("channel closed", VesselinkErrorKind::ChannelError).display(),
      "**Vesselink ChannelError Error**\n\n\t<Vesselink ChannelError Error>:\n\t\tchannel closed");
}

}  // namespace
}  // namespace vesselink
