// The site-structure upload: the home's structure as the core service answers it, tagged
// with the meter id, encoded as compact JSON, gzip-compressed and posted to the cloud
// endpoint as a "site-structure" upload.
//
// Runs on the caller's thread (the site upload task) and blocks it for the site request
// and the post.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "quop/errors.h"
#include "quop/json/record.h"
#include "quop/quoptype/primequop/api_client.h"
#include "quop/quoptype/primequop/site.h"
#include "src/uplink/http/http_publisher.h"
#include "src/uplink/hub_token_keeper.h"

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

// Fetches a fresh site (not from the cache), wraps it with `meterId`, encodes and
// compresses it and posts it with `publisher` to `url`, carrying the hub token that
// `tokens` holds when the post starts. Errors, each logged here: the site request's
// ("Failed to request site from orvello.Err:<error>"), the encoder's, the compressor's
// ("Failed to compress site data.Err:<error>"); the post's (HttpPublisher::Post) is only
// returned.
[[nodiscard]] quop::Status UploadSiteStructure(quop::primequop::ApiClient& client, const std::string& meterId,
                                               const HttpPublisher& publisher, const std::string& url,
                                               const HubTokenKeeper& tokens);

}  // namespace app
