/*
 * Lets headers name each other's types without including one another: the folder info header holds
 * a folder pointer while the folder header includes it in turn. Code that copies, releases or
 * dereferences one of the counted pointers still needs the full class definition.
 */
#pragma once

/// Forward declarations of the model entities and their counted pointers.

#include <boost/smart_ptr/intrusive_ptr.hpp>

namespace tallowmere::model {

class block_info_t;
class cluster_t;
// Has no counted pointer alias below, and neither does the file block struct.
class device_id_t;
class device_t;
class local_device_t;
class file_info_t;
class folder_t;
class folder_info_t;
class remote_folder_info_t;
class ignored_device_t;
class ignored_folder_t;
class unknown_folder_t;
struct file_block_t;

using block_info_ptr_t = boost::intrusive_ptr<block_info_t>;
using cluster_ptr_t = boost::intrusive_ptr<cluster_t>;
using device_ptr_t = boost::intrusive_ptr<device_t>;
using local_device_ptr_t = boost::intrusive_ptr<local_device_t>;
using file_info_ptr_t = boost::intrusive_ptr<file_info_t>;
using folder_ptr_t = boost::intrusive_ptr<folder_t>;
using folder_info_ptr_t = boost::intrusive_ptr<folder_info_t>;
using remote_folder_info_ptr_t = boost::intrusive_ptr<remote_folder_info_t>;
using ignored_device_ptr_t = boost::intrusive_ptr<ignored_device_t>;
using ignored_folder_ptr_t = boost::intrusive_ptr<ignored_folder_t>;
using unknown_folder_ptr_t = boost::intrusive_ptr<unknown_folder_t>;

} // namespace tallowmere::model
