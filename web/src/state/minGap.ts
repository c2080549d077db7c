// Runs a task at most once per gap. A call inside the gap is dropped unless
// it is forced; then one run is kept for the moment the gap ends.
export class MinGap {
  private last = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly gapMs: number) {}

  run(task: () => void, force = false): void {
    const wait = this.last + this.gapMs - Date.now();
    if (wait <= 0) {
      this.last = Date.now();
      task();
      return;
    }
    if (!force || this.timer !== undefined) return;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.run(task, true);
    }, wait);
  }

  // Forgets the last run and drops a kept one.
  reset(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.last = Number.NEGATIVE_INFINITY;
  }
}
