// The site-structure upload: the home's structure as the core service answers it, tagged
// with the meter id, encoded as compact JSON, gzip-compressed and handed to the uploader
// as a "site-structure" upload.
//
// Runs on the caller's thread (the router's task) and blocks it for the site request and
// the post.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "quop/errors.h"
#include "quop/json/record.h"
#include "quop/quoptype/primequop/api_client.h"
#include "quop/quoptype/primequop/site.h"

namespace app {

struct SiteMeta {
  std::string MeterId;

  static constexpr auto JsonFields() { return std::tuple{quop::json::Field{"meter_id", &SiteMeta::MeterId}}; }
};

// The uploaded document: {"structure": <site or null>, "metadata": {"meter_id": ...}}.
struct SiteExtended {
  std::optional<quop::primequop::Site> Site;
  SiteMeta Metadata;

  static constexpr auto JsonFields() {
    using quop::json::Field;
    return std::tuple{Field{"structure", &SiteExtended::Site}, Field{"metadata", &SiteExtended::Metadata}};
  }
};

// Posts one upload of the given kind ("site-structure") with the gzip body.
using SitePublishFunc = std::function<quop::Status(std::string_view kind, std::span<const std::uint8_t> body)>;

// Fetches a fresh site (not from the cache), wraps it with `meterId`, encodes and
// compresses it and returns what `publish` returns. Errors, each logged here: the site
// request's ("Failed to request site from orvello.Err:<error>"), the encoder's, the
// compressor's ("Failed to compress site data.Err:<error>"); publish's error is only
// returned.
quop::Status UploadSiteStructure(quop::primequop::ApiClient& client, const std::string& meterId,
                                 const SitePublishFunc& publish);

}  // namespace app
