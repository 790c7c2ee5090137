// Detection notifier.
namespace notifier {}
