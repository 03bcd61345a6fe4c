#pragma once

/// Errors of the cluster model, in the category "model error".
///
/// The numbers appear in logged error texts ("text (N)") and are fixed; stateless and usable
/// from every thread.

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace tallowmere::model {

enum class error_code_t {
  success = 0,
  peer_device_unknown,                    ///< a peer that is no device of the cluster came online
  no_such_device,                         ///< stored folder info names a missing device
  no_such_folder,                         ///< stored folder info names a missing folder
  invalid_block_key_prefix,               ///< 33-byte block key not starting with 0x17
  invalid_block_key_length,               ///< block key not 33 bytes, or a BEP hash over 32 bytes
  block_deserialization_failure,          ///< stored value is no db::BlockInfo
  invalid_device_key_prefix,              ///< device key not starting with 0x10
  invalid_device_sha256_digest,           ///< device key bytes form no device id
  device_deserialization_failure,         ///< stored value is no db::Device
  invalid_folder_key_length,              ///< folder key not 17 bytes
  invalid_folder_prefix,                  ///< folder or unknown-folder key with a foreign prefix
  invalid_unknown_folder_prefix,          ///< unknown-folder key not 49 bytes
  folder_deserialization_failure,         ///< stored value is no db::Folder
  unknown_folder_deserialization_failure, ///< stored value is no db::UnknownFolder
  file_info_deserialization_failure,      ///< stored value is no db::FileInfo
  invalid_file_info_key_length,           ///< file-info key not 33 bytes
  invalid_file_info_prefix,               ///< 33-byte file-info key not starting with 0x13
  invalid_folder_info_key_length,         ///< folder-info key not 65 bytes
  invalid_folder_info_prefix,             ///< 65-byte folder-info key not starting with 0x12
  folder_info_deserialization_failure,    ///< stored value is no db::FolderInfo
  invalid_ignored_device_key_length,      ///< ignored-device key not 33 bytes
  invalid_ignored_device_prefix,          ///< 33-byte ignored-device key not starting with 0x14
  ignored_device_deserialization_failure, ///< ignored-device value not the single byte 0x14
  invalid_ignored_folder_prefix,          ///< ignored-folder key not starting with 0x15
  ignored_folder_deserialization_failure, ///< stored value is no db::IgnoredFolder
  folder_already_exists,                  ///< creating a folder whose id is taken
  source_device_not_exists,               ///< kept for its number; nothing reports it
  folder_does_not_exist,                  ///< sharing or updating an unknown folder id
  device_does_not_exist,                  ///< sharing with a device the cluster lacks
  folder_is_already_shared,               ///< sharing with a device that already shares it
  malformed_device_id,                    ///< a digest that forms no device id
  folder_is_not_shared,                   ///< an index for a folder not shared with that peer
  invalid_block_size,                     ///< block count cannot follow from size and block size
  unexpected_blocks,                      ///< a deleted file that carries blocks
};

namespace detail {

class error_code_category_t final : public boost::system::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

} // namespace detail

const boost::system::error_category& error_code_category() noexcept;

inline boost::system::error_code make_error_code(error_code_t e) noexcept {
  return {static_cast<int>(e), error_code_category()};
}

} // namespace tallowmere::model

namespace boost::system {
template <> struct is_error_code_enum<tallowmere::model::error_code_t> : std::true_type {};
} // namespace boost::system
