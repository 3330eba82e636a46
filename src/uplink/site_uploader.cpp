/*
 * Carries the site structure through one chain: fetch, wrap, encode, compress, post. The first
 * step that fails ends it with that step's error, so nothing is posted unless every earlier step
 * succeeded.
 */
#include "src/uplink/site_uploader.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "quop/batching/compressor.h"

namespace app {

quop::Status UploadSiteStructure(quop::primequop::ApiClient& client, const std::string& meterId,
                                 const HttpPublisher& publisher, const std::string& url, const HubTokenKeeper& tokens) {
  auto site = client.GetSite(false);
  if (!site) {
    spdlog::error("Failed to request site from orvello.Err:{}", site.error().Text());
    return quop::Fail(site.error());
  }
  spdlog::debug("Site info successfully loaded . Number of things = {}", site->Things.size());

  // Moves the site out of the result, so the count of things has to be logged before this.
  SiteExtended document{std::move(*site), SiteMeta{meterId}};
  auto encoded = quop::json::EncodeJson(document);
  if (!encoded) {
    spdlog::error("{}", encoded.error().Text());
    return quop::Fail(encoded.error());
  }

  auto compressed = quop::NewMsgCompressor()->CompressBinMsg(*encoded);
  if (!compressed) {
    spdlog::error("Failed to compress site data.Err:{}", compressed.error().Text());
    return quop::Fail(compressed.error());
  }
  // The token is read only now, so one renewed during the fetch is used.
  return publisher.Post(url, "site-structure", *compressed, tokens.Token());
}

}  // namespace app
