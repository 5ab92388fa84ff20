(function (api) {
  api.notification = Object.freeze({
    plugin: 'notification',
    call: (cmd, args = {}) => api.invoke('plugin:notification|' + cmd, args),
    isPermissionGranted: () => api.invoke('plugin:notification|is_permission_granted'),
    requestPermission: () => api.invoke('plugin:notification|request_permission'),
    // A text is the title alone.
    sendNotification: (options) =>
      api.invoke('plugin:notification|notify', {
        options: typeof options === 'string' ? { title: options } : options,
      }),
  });
})
