// Placeholder for a layer that has no sources yet.
namespace qlt_empty_unit {}
