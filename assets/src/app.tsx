export function App() {
  return <div class="app"><h1>Quaverlin</h1></div>;
}
