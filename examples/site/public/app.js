// Shows the application's answer on the page.
fetch('/api/hello')
  .then((response) => response.json())
  .then((data) => {
    document.getElementById('answer').textContent =
      data.greeting + '\nrequests: ' + data.requests + '\nuptime: ' + data.uptime + ' s\ntime: ' + data.time;
  })
  .catch((error) => {
    document.getElementById('answer').textContent = 'no answer: ' + error;
  });
