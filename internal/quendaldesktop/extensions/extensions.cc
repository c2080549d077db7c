#include "internal/quendaldesktop/extensions/extensions.h"

#include "internal/shared/jsonutil/json.h"

namespace extensions {

std::vector<Extension> Catalog() {
  return {
      {"database-postgres",
       "PostgreSQL",
       "Local Postgres for apps that need DATABASE_URL. Provision as a sidecar or "
       "extension-managed container.",
       "database",
       "coming_soon",
       "",
       "postgres",
       {"database", "sql"}},
      {"database-redis",
       "Redis",
       "In-memory cache and pub/sub for sessions, queues, and rate limits.",
       "database",
       "coming_soon",
       "",
       "redis",
       {"cache", "redis"}},
      {"messaging-kafka",
       "Kafka",
       "Event streaming when compose or dependencies reference Kafka.",
       "messaging",
       "coming_soon",
       "",
       "kafka",
       {"events", "streaming"}},
      {"storage-minio",
       "MinIO",
       "S3-compatible object storage for local development.",
       "storage",
       "coming_soon",
       "",
       "minio",
       {"s3", "storage"}},
      {"panel-local-env",
       "Local environment",
       "Manage workspace env vars in .quendal/env.json (already built in).",
       "panel",
       "available",
       "localenv",
       "",
       {"env", "secrets"}},
      {"panel-commands",
       "Runnable commands",
       "Scan Makefiles and package.json for safe dev commands.",
       "panel",
       "available",
       "commands",
       "",
       {"dev", "make"}},
  };
}

nlohmann::ordered_json ToJson(const Extension& e) {
  return jsonutil::Object()
      .Put("id", e.id)
      .Put("name", e.name)
      .Put("description", e.description)
      .Put("category", e.category)
      .Put("status", e.status)
      .PutOmitEmpty("panelId", e.panel_id)
      .PutOmitEmpty("serviceType", e.service_type)
      .PutOmitEmpty("tags", e.tags);
}

}  // namespace extensions
