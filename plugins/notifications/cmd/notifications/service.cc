// Service library.
namespace service {}
